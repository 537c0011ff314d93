#include "common/idle_memory.hpp"

#include <atomic>
#include <cstdint>

#ifdef TRAVINE_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace framework::idle_memory {
namespace {

// Counts the bursts; a burst is counted once, from its first connection past kBurst until
// a heartbeat finds none left.
std::atomic<std::uint64_t> bursts{0};
std::atomic<bool> in_burst{false};
// The last burst whose memory the calling thread gave back.
thread_local std::uint64_t given_back = 0;

void give_back() {
#ifdef TRAVINE_MIMALLOC
    mi_collect(true);  // this thread's heap: its empty pages and segments go back to the system
#else
    ::malloc_trim(0);  // the sanitizer builds: the sanitizer's allocator keeps its own
#endif
}

}  // namespace

void note_live(std::size_t live) {
    if (live >= kBurst && !in_burst.load(std::memory_order_relaxed) && !in_burst.exchange(true))
        bursts.fetch_add(1, std::memory_order_relaxed);
}

void idle_beat() {
    in_burst.store(false, std::memory_order_relaxed);
    const std::uint64_t last = bursts.load(std::memory_order_relaxed);
    if (given_back == last) return;
    given_back = last;
    give_back();
}

}  // namespace framework::idle_memory
