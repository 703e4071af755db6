/*
 * Creates reference-counted arenas and gives them a new chunk, each at least twice as large as the
 * last, when one is needed.
 */
#include "bitcoin/arena.hpp"


namespace tarvenix::bitcoin {

ArenaRef Arena::create(std::size_t first_chunk) {
    Arena* arena = std::make_unique<Arena>(first_chunk).release();
    arena->refs_.store(1, std::memory_order_relaxed);
    return ArenaRef(arena);
}

void* Arena::allocate_in_new_chunk(std::size_t size, std::size_t align) {
    // Adding align leaves room to align the start, wherever the chunk begins.
    const std::size_t chunk = std::max(next_chunk_, size + align);
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk));
    next_ = chunks_.back().get();
    left_ = chunk;
    next_chunk_ = chunk * 2;
    return allocate(size, align);
}

}  // namespace tarvenix::bitcoin
