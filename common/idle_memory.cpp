#include "common/idle_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/thread_cache.hpp"

namespace framework::idle_memory {
namespace {

std::atomic<bool> burst_since_trim{false};
std::atomic<std::int64_t> last_trim_ms{std::numeric_limits<std::int64_t>::min() / 2};

}  // namespace

void note_live(std::size_t live) {
    if (live >= kBurst && !burst_since_trim.load(std::memory_order_relaxed))
        burst_since_trim.store(true, std::memory_order_relaxed);
}

void none_left() {
    if (!burst_since_trim.load(std::memory_order_relaxed)) return;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_trim_ms.load(std::memory_order_relaxed);
    if (now - last < 1000 || !last_trim_ms.compare_exchange_strong(last, now)) return;
    burst_since_trim.store(false, std::memory_order_relaxed);
    ::malloc_trim(0);
}

void idle_beat() {
    if (ThreadCache::cached_blocks() > 0) {
        ThreadCache::release();
        burst_since_trim.store(true, std::memory_order_relaxed);
    }
    none_left();
}

}  // namespace framework::idle_memory
