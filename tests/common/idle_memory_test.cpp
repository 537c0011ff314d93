#include "common/idle_memory.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace {

// After a burst every loop gives its memory back on the same heartbeat; the allocator must come
// out of that set as it went in, or every later large block is decommitted on its free.
TEST(IdleMemory, LoopsGivingBackAtOnceLeaveTheAllocatorAsItWas) {
#ifndef TRAVINE_MIMALLOC
    GTEST_SKIP() << "the sanitizer builds keep their own allocator";
#else
    constexpr int kLoops = 8;
    const long delay = mi_option_get(framework::idle_memory::kFreeDelay);
    for (int burst = 1; burst <= 5; ++burst) {
        framework::idle_memory::note_live(framework::idle_memory::kBurst);
        std::latch all_idle(kLoops);
        std::vector<std::thread> loops;
        for (int i = 0; i < kLoops; ++i)
            loops.emplace_back([&] {
                all_idle.arrive_and_wait();
                framework::idle_memory::idle_beat();
            });
        for (auto& loop : loops) loop.join();
        ASSERT_EQ(mi_option_get(framework::idle_memory::kFreeDelay), delay) << "after burst " << burst;
    }
#endif
}

}  // namespace
