#include "common/idle_memory.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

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
#ifdef TRAVINE_MIMALLOC
// The decommit delay is one setting for the whole process, and every loop gives back on the
// same heartbeat: unserialised, a loop could read the 0 another had just set, restore that
// last, and leave every later free decommitted at once (a 1 MB answer then faulted its pages
// in anew each time, at twice the CPU).
std::mutex delay_swap;
#endif

void give_back() {
#ifdef TRAVINE_MIMALLOC
    mi_collect(true);  // this thread's heap: its empty pages and segments go back to the system
    // mimalloc gives a freed span of a segment still in use back only after a delay, and only
    // when that segment next allocates or frees a page; an idle thread never does, so a burst
    // of 1 MB bodies left up to 32 MiB resident for good. With the delay at 0 a freed span
    // goes back at once: so the thread takes every free span it holds, in blocks that are
    // each a page of their own and touched only by the allocator, and frees them again. Two
    // segments' worth bounds it; what comes from new segments goes back with them.
    constexpr std::size_t kBlock = 256 * 1024;  // above mimalloc's medium size: a page each
    constexpr std::size_t kBlocks = 256;        // 64 MiB
    std::array<void*, kBlocks> blocks;
    const std::lock_guard lock(delay_swap);
    const long delay = mi_option_get(kFreeDelay);
    mi_option_set(kFreeDelay, 0);
    for (auto& block : blocks) block = mi_malloc(kBlock);
    for (void* block : blocks) mi_free(block);
    mi_collect(true);  // the pages it keeps a while after their last free, and the new segments
    mi_option_set(kFreeDelay, delay);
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
