/*
 * Passes blocks and their heights between threads through a vector guarded by a spin lock on one
 * atomic flag. The producer appends, and the consumer takes the whole backlog at once, in the
 * order it was pushed.
 */
#include "common/spsc.hpp"

namespace tarvenix::common {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

}  // namespace

void Channel::lock() {
    for (;;) {
        // A failed exchange overwrites this with the value it saw, so it must be reset on each
        // attempt.
        bool expected = false;
        if (busy_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;
        while (busy_.load(std::memory_order_seq_cst)) cpu_relax();
    }
}

void Channel::on_block(const std::shared_ptr<const bitcoin::Block>& block, std::uint32_t height,
                       const SpentUtxos*) {
    // Built before locking, which keeps the shared pointer copy out of the critical section.
    Item item{block, height};
    lock();
    queue_.push_back(std::move(item));
    unlock();
}

std::vector<Channel::Item> Channel::drain() {
    std::vector<Item> taken;
    lock();
    // Swapping with an empty vector takes constant time under the lock, however long the backlog
    // is.
    taken.swap(queue_);
    unlock();
    return taken;
}

}  // namespace tarvenix::common
