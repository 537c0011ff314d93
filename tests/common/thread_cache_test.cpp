// The per-thread free lists in front of malloc: classes, reuse, bounds, blocks freed on another
// thread and at a thread's end, and realloc's contract.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "common/thread_cache.hpp"

namespace {

using framework::ThreadCache;

// Each test starts and ends with the calling thread's lists empty.
class ThreadCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ThreadCache::release(); }
    void TearDown() override { ThreadCache::release(); }
};

TEST_F(ThreadCacheTest, RequestsAreRoundedUpToTheirClass) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 16},       {1, 16},       {16, 16},       {17, 32},       {1000, 1008},   {1024, 1024},
        {1025, 1280},  {1792, 1792},  {1793, 2048},   {2048, 2048},   {2049, 2560},   {16385, 20480},
        {20480, 20480}, {49153, 57344}, {65536, 65536}, {65537, 0}};
    for (const auto& [request, size] : cases) EXPECT_EQ(ThreadCache::class_size(request), size) << request;
}

TEST_F(ThreadCacheTest, EveryBlockHoldsItsRequestAndComesBackForItsClass) {
    for (std::size_t size = 0; size <= 70000; size += size < 2100 ? 7 : 997) {
        void* block = ThreadCache::allocate(size);
        ASSERT_NE(block, nullptr);
        ASSERT_GE(::malloc_usable_size(block), size);
        std::memset(block, 0xab, size);  // the sanitizer build checks the bounds
        const std::size_t next = ThreadCache::class_size(ThreadCache::class_size(size) + 1);
        const bool own_class = next == 0 || ::malloc_usable_size(block) < next;  // see below
        ThreadCache::deallocate(block);
        const bool cached = size <= ThreadCache::kLargest;
        EXPECT_EQ(ThreadCache::cached_blocks(), cached ? 1u : 0u) << size;
        if (cached && own_class) {
            // The next request of the same class gets the same block.
            void* again = ThreadCache::allocate(ThreadCache::class_size(size));
            EXPECT_EQ(again, block) << size;
            ThreadCache::deallocate(again);
        }
        ThreadCache::release();
    }
}

TEST_F(ThreadCacheTest, AThreadKeepsABoundedNumberOfBlocksOfAClass) {
    struct Case {
        std::size_t size;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {16, ThreadCache::kSmallClassBytes / 16},
        {1024, ThreadCache::kSmallClassBytes / 1024},
        {20480, ThreadCache::kLargeClassBytes / 20480},
        {65536, ThreadCache::kMinBlocks},
    };
    for (const auto& test : cases) {
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < test.kept + 5; ++i) blocks.push_back(ThreadCache::allocate(test.size));
        // malloc may hand out a chunk a little larger than asked (one it would not split): such a
        // block joins the list of the larger class it can serve.
        const std::size_t next = ThreadCache::class_size(test.size + 1);
        std::size_t larger = 0;
        for (void* block : blocks)
            if (next != 0 && ::malloc_usable_size(block) >= next) ++larger;
        for (void* block : blocks) ThreadCache::deallocate(block);
        EXPECT_EQ(ThreadCache::cached_blocks(), std::min(test.kept, blocks.size() - larger) + larger) << test.size;
        if (larger == 0) EXPECT_EQ(ThreadCache::cached_bytes(), test.kept * test.size) << test.size;
        ThreadCache::release();
        EXPECT_EQ(ThreadCache::cached_blocks(), 0u);
    }
}

TEST_F(ThreadCacheTest, BlocksFreedOnAnotherThreadJoinItsListsAndGoWhenItEnds) {
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(ThreadCache::allocate(300 + i * 1000));
    std::size_t kept_there = 0;
    std::thread other([&] {
        for (void* block : blocks) ThreadCache::deallocate(block);
        kept_there = ThreadCache::cached_blocks();
        // The thread ends with its lists full: they go back to malloc (the leak checker of
        // the sanitizer build reports them otherwise).
    });
    other.join();
    EXPECT_EQ(kept_there, 6u);
    EXPECT_EQ(ThreadCache::cached_blocks(), 0u);
}

TEST_F(ThreadCacheTest, ReallocateKeepsTheBytesAsReallocDoes) {
    void* smallest = ThreadCache::reallocate(nullptr, 0);  // as allocate(0)
    ASSERT_NE(smallest, nullptr);
    ThreadCache::deallocate(smallest);
    ThreadCache::release();
    auto* text = static_cast<char*>(ThreadCache::reallocate(nullptr, 10));
    ASSERT_NE(text, nullptr);
    std::memcpy(text, "0123456789", 10);
    // Within what the block holds: the same block.
    EXPECT_EQ(ThreadCache::reallocate(text, 12), text);
    auto* larger = static_cast<char*>(ThreadCache::reallocate(text, 5000));
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(std::memcmp(larger, "0123456789", 10), 0);
    std::memset(larger + 10, 'x', 4990);
    EXPECT_EQ(ThreadCache::reallocate(larger, 0), nullptr);  // freed
    EXPECT_EQ(ThreadCache::cached_blocks(), 2u);              // the 16-byte and the 5120-byte blocks
}

}  // namespace
