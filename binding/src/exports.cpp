// The exported functions. Nothing unwinds into the host: a declared failure comes back in the
// call status, an unexpected exception as code 2 with its text, and a broken contract (a
// runtime that cannot be built, a blocking call from one of the runtime's own threads, a
// bad buffer) ends the process with a message.
#include "tarvenixd.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "binding/metadata.hpp"
#include "binding/records.hpp"
#include "daemon/config.hpp"
#include "daemon/tarvenixd.hpp"
#include "rt/runtime.hpp"

// Turns the C calls of the host into work on one reference-counted object that owns a task runtime
// and a daemon. The constructors build both and return a handle with one reference; start and stop
// take over a reference and drop it on return, and dropping the last one tears everything down in
// a fixed order. Failures are copied into buffers from the C allocator, which the host gives back
// through the free function here. Exceptions are caught before they reach the C boundary, and
// broken preconditions abort.
#define TVX_EXPORT extern "C"

namespace {

using namespace tarvenix;

constexpr std::uint32_t kContractVersion = 30;
// How long the last free waits for a stopped node to save its state.
constexpr std::chrono::seconds kShutdownWait{30};

// Aborts without running destructors, so a node that is still running gets no orderly shut-down.
[[noreturn]] void die(std::string_view why) noexcept {
    std::fprintf(stderr, "tarvenixd: %.*s\n", static_cast<int>(why.size()), why.data());
    std::abort();
}

// Memory comes zeroed. Size 0 gives a null pointer without allocating, and a failed allocation
// ends the process, so callers need no error path.
TarvenixdByteBuffer allocate(std::uint64_t size) noexcept {
    if (size == 0) return {0, 0, nullptr};
    if (size > std::numeric_limits<std::size_t>::max()) die("buffer size cannot be allocated");
    auto* data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1));
    if (data == nullptr) die("buffer size cannot be allocated");
    return {size, size, data};
}

TarvenixdByteBuffer buffer_of(std::string_view bytes) noexcept {
    TarvenixdByteBuffer buffer = allocate(bytes.size());
    // An empty buffer has a null pointer, which memcpy must not be given even for 0 bytes.
    if (!bytes.empty()) std::memcpy(buffer.data, bytes.data(), bytes.size());
    return buffer;
}

// Pairs with the calloc and realloc in this file; a null pointer is fine.
void release_buffer(TarvenixdByteBuffer buffer) noexcept { std::free(buffer.data); }

// Without a status record the failure is dropped. An earlier error_buf is overwritten, not freed,
// so the host must release it before using the status again.
void set_status(TarvenixdCallStatus* status, std::int8_t code, std::string_view bytes) noexcept {
    if (status == nullptr) return;
    status->code = code;
    status->error_buf = buffer_of(bytes);
}

// Runs `f`; an exception becomes code 2 with its text.
template <class R, class F>
R guarded(TarvenixdCallStatus* status, R on_error, F&& f) noexcept {
    try {
        return f();
    } catch (const std::exception& e) {
        // The text is copied here, since the exception and its message are gone once the handler
        // ends.
        set_status(status, TARVENIXD_CALL_UNEXPECTED_ERROR, e.what());
    } catch (...) {
        set_status(status, TARVENIXD_CALL_UNEXPECTED_ERROR, "unknown exception");
    }
    return on_error;
}

struct Fields {
    std::unique_ptr<rt::Runtime> runtime;
    std::unique_ptr<daemon::Tarvenixd> daemon;
};

// The handle the host holds is the address of the fields.
struct NodeObject : Fields {
    NodeObject(std::unique_ptr<rt::Runtime> r, std::unique_ptr<daemon::Tarvenixd> d) : Fields{std::move(r), std::move(d)} {}
    // The count starts at 1 for the handle that the constructor returns.
    std::atomic<std::intptr_t> strong{1};
    std::atomic<std::intptr_t> weak{1};  // part of the object's layout; nothing takes weak references
};

// Both conversions pass through Fields, because a void pointer must be cast back to the very type
// it came from before stepping down to NodeObject.
NodeObject* object_of(void* handle) noexcept { return static_cast<NodeObject*>(static_cast<Fields*>(handle)); }
void* handle_of(NodeObject* object) noexcept { return static_cast<Fields*>(object); }

std::unique_ptr<rt::Runtime> make_runtime() noexcept {
    try {
        return std::make_unique<rt::Runtime>(rt::RuntimeOptions{4, 0, "tarvenixd"});
    } catch (...) {
        die("the task runtime could not be created");
    }
}

// The runtime's threads exist from here on, before start. If building the daemon throws, the
// unique_ptr ends the runtime again and the caller's guard reports the text.
void* make_object(daemon::Config config) {
    auto runtime = make_runtime();
    auto node = std::make_unique<daemon::Tarvenixd>(std::move(config));
    return handle_of(new NodeObject(std::move(runtime), std::move(node)));
}

// start and the last free block their caller. On a runtime thread they would wait for work that
// this very thread may have to do, so the process is ended instead.
void require_host_thread(const NodeObject& object, std::string_view call) noexcept {
    if (object.runtime->on_own_thread())
        die(std::string(call) + " was called on one of the node's runtime threads, which would block it");
}

// A node that was stopped gets the time to save its state; then every task ends, the
// threads are joined, and only then do the stores close with the daemon.
void destroy(NodeObject* object) noexcept {
    require_host_thread(*object, "the last free");
    // A node that was never told to stop skips the wait. When the time runs out, the teardown goes
    // on after the message.
    if (object->daemon->kill_signal()->is_set() && !object->daemon->wait_node_shutdown(kShutdownWait))
        std::fprintf(stderr, "tarvenixd: the node did not finish its shut-down in time\n");
    object->runtime->shutdown();
    // Reset by hand, because members are destroyed in reverse order of declaration, which would
    // take the daemon away before the runtime.
    object->runtime.reset();
    object->daemon.reset();
    delete object;
}

void release(NodeObject* object) noexcept {
    // fetch_sub returns the count before the decrement: with two references the first release sees
    // 2 and returns, the second sees 1 and destroys.
    if (object->strong.fetch_sub(1, std::memory_order_release) != 1) return;
    // Together with the release decrements, this makes the other threads' last writes to the
    // object visible before it is torn down.
    std::atomic_thread_fence(std::memory_order_acquire);
    destroy(object);
}

// The reference a consuming call was given, released when the call returns.
class Consumed {
public:
    explicit Consumed(void* handle) noexcept : object_(object_of(handle)) {}
    // If the host passed its only reference, this runs the whole teardown, and the call returns
    // only after that.
    ~Consumed() { release(object_); }
    // A copy would drop the same reference twice.
    Consumed(const Consumed&) = delete;
    Consumed& operator=(const Consumed&) = delete;
    NodeObject& operator*() const noexcept { return *object_; }
    NodeObject* operator->() const noexcept { return object_; }

private:
    NodeObject* object_;
};

}  // namespace

TVX_EXPORT void* tarvenixd_ffi_fn_constructor_tarvenixd_new(TarvenixdCallStatus* status) noexcept {
    return guarded<void*>(status, nullptr, [] {
        return make_object(daemon::Config(bitcoin::Network::Bitcoin, daemon::default_datadir()));
    });
}

TVX_EXPORT void* tarvenixd_ffi_fn_constructor_tarvenixd_from_config(TarvenixdByteBuffer config,
                                                                    TarvenixdCallStatus* status) noexcept {
    // Two layers of failure: an empty optional means an exception whose text is already in the
    // status, while a failed Result inside it means an unreadable record.
    auto record = guarded<std::optional<Result<binding::Config, std::string>>>(status, std::nullopt, [&] {
        return std::optional(binding::read_config(ByteSpan(config.data, static_cast<std::size_t>(config.len))));
    });
    // Freed on every path, as the call consumes the buffer. The record and its error text own
    // their strings, so nothing below needs the bytes.
    release_buffer(config);
    if (!record) return nullptr;
    if (!*record) {
        set_status(status, TARVENIXD_CALL_UNEXPECTED_ERROR, "Failed to convert arg 'config':\n" + record->error());
        return nullptr;
    }
    // The first star opens the optional, the second the Result; both were checked above.
    return guarded<void*>(status, nullptr, [&] { return make_object(daemon::Config::from_binding(**record)); });
}

TVX_EXPORT void tarvenixd_ffi_fn_method_tarvenixd_start(void* ptr, TarvenixdCallStatus* status) noexcept {
    // Declared outside the guard, so the reference lasts through the whole start and is dropped
    // even when it throws.
    Consumed object(ptr);
    require_host_thread(*object, "start");
    guarded<int>(status, 0, [&] {
        auto started = object->daemon->start(*object->runtime);
        if (!started) {
            // Has to outlive set_status, which copies the bytes it views.
            const Bytes error = binding::write_start_error(started.error().to_string());
            set_status(status, TARVENIXD_CALL_ERROR,
                       std::string_view(reinterpret_cast<const char*>(error.data()), error.size()));
        }
        return 0;
    });
}

// The status parameter has no name because nothing is ever written to it.
TVX_EXPORT void tarvenixd_ffi_fn_method_tarvenixd_stop(void* ptr, TarvenixdCallStatus*) noexcept {
    Consumed object(ptr);
    require_host_thread(*object, "stop");
    object->daemon->stop();
}

TVX_EXPORT void* tarvenixd_ffi_fn_clone_tarvenixd(void* ptr, TarvenixdCallStatus*) noexcept {
    // Relaxed order is enough, since the caller already holds a reference. fetch_add gives the
    // previous count, and a negative one means that the counter has wrapped.
    if (object_of(ptr)->strong.fetch_add(1, std::memory_order_relaxed) < 0) die("reference count overflow");
    return ptr;
}

TVX_EXPORT void tarvenixd_ffi_fn_free_tarvenixd(void* ptr, TarvenixdCallStatus*) noexcept { release(object_of(ptr)); }

// Each of the four checksum exports must name its own function's item, or hosts would compare
// against the wrong record.
TVX_EXPORT std::uint16_t tarvenixd_ffi_checksum_constructor_tarvenixd_from_config() noexcept {
    return binding::function_checksum(binding::FunctionItem::FromConfig);
}
TVX_EXPORT std::uint16_t tarvenixd_ffi_checksum_constructor_tarvenixd_new() noexcept {
    return binding::function_checksum(binding::FunctionItem::New);
}
TVX_EXPORT std::uint16_t tarvenixd_ffi_checksum_method_tarvenixd_start() noexcept {
    return binding::function_checksum(binding::FunctionItem::Start);
}
TVX_EXPORT std::uint16_t tarvenixd_ffi_checksum_method_tarvenixd_stop() noexcept {
    return binding::function_checksum(binding::FunctionItem::Stop);
}

TVX_EXPORT std::uint32_t ffi_tarvenixd_ffi_contract_version() noexcept { return kContractVersion; }

// len equals size at once, so the host fills the bytes in place.
TVX_EXPORT TarvenixdByteBuffer ffi_tarvenixd_ffi_buffer_alloc(std::uint64_t size, TarvenixdCallStatus*) noexcept {
    return allocate(size);
}

TVX_EXPORT TarvenixdByteBuffer ffi_tarvenixd_ffi_buffer_from_bytes(TarvenixdHostBytes bytes,
                                                                   TarvenixdCallStatus*) noexcept {
    // A negative length would turn into a huge size_t below. A null pointer is allowed only with
    // length 0.
    if (bytes.len < 0 || (bytes.data == nullptr && bytes.len != 0)) die("invalid host bytes");
    return buffer_of(std::string_view(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.len)));
}

TVX_EXPORT void ffi_tarvenixd_ffi_buffer_free(TarvenixdByteBuffer buffer, TarvenixdCallStatus*) noexcept {
    release_buffer(buffer);
}

TVX_EXPORT TarvenixdByteBuffer ffi_tarvenixd_ffi_buffer_reserve(TarvenixdByteBuffer buffer, std::uint64_t additional,
                                                                TarvenixdCallStatus*) noexcept {
    // Compares by subtraction, as the sum itself could wrap around.
    if (buffer.len > std::numeric_limits<std::uint64_t>::max() - additional) die("buffer size cannot be allocated");
    const std::uint64_t wanted = buffer.len + additional;
    // Also covers a request for 0 bytes in an empty buffer, so realloc is never called with size
    // 0.
    if (wanted <= buffer.capacity) return buffer;
    if (wanted > std::numeric_limits<std::size_t>::max()) die("buffer size cannot be allocated");
    // The block may move, which ends the use of the old pointer. A null pointer makes realloc
    // allocate afresh, and the added bytes are not zeroed.
    auto* data = static_cast<std::uint8_t*>(std::realloc(buffer.data, static_cast<std::size_t>(wanted)));
    if (data == nullptr) die("buffer size cannot be allocated");
    // Grows to exactly what was asked: 16 used bytes and 100 more give a capacity of 116, with len
    // still 16.
    return {wanted, buffer.len, data};
}
