#include "common/thread_cache.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace framework {
namespace {

constexpr std::size_t kStep = 16;
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kSmallLimit = 1024;
constexpr std::size_t kSmallClasses = kSmallLimit / kStep;  // 16 .. 1024
constexpr int kFirstDoubling = 10;                           // 1024 .. 2048
constexpr int kLastDoubling = 15;                            // 32768 .. 65536
constexpr std::size_t kLargeClasses = (kLastDoubling - kFirstDoubling + 1) * 4;
constexpr std::size_t kClasses = kSmallClasses + kLargeClasses;

int log2_floor(std::size_t n) { return 63 - __builtin_clzll(n); }

// The class of a request of `size` bytes (at most kLargest).
std::size_t class_of_request(std::size_t size) {
    if (size <= kSmallLimit) return size <= kSmallest ? 0 : (size + kStep - 1) / kStep - 1;
    const int k = log2_floor(size - 1);  // 2^k < size <= 2^(k+1)
    const std::size_t step = std::size_t{1} << (k - 2);
    const std::size_t q = (size - (std::size_t{1} << k) + step - 1) / step;  // 1 .. 4
    return kSmallClasses + static_cast<std::size_t>(k - kFirstDoubling) * 4 + q - 1;
}

constexpr std::size_t size_of_class(std::size_t index) {
    if (index < kSmallClasses) return (index + 1) * kStep;
    const std::size_t large = index - kSmallClasses;
    const int k = kFirstDoubling + static_cast<int>(large / 4);
    return (std::size_t{1} << k) + (large % 4 + 1) * (std::size_t{1} << (k - 2));
}

// The largest class a block of `usable` bytes serves; kClasses when it is outside every class
// (too small, or a block larger than the classes, which goes back to malloc).
std::size_t class_of_block(std::size_t usable) {
    if (usable < kSmallest || usable >= ThreadCache::kLargest + kStep) return kClasses;
    if (usable < kSmallLimit + kSmallLimit / 4) return std::min(usable / kStep, kSmallClasses) - 1;
    const int k = log2_floor(usable);
    const std::size_t step = std::size_t{1} << (k - 2);
    const std::size_t q = (usable - (std::size_t{1} << k)) / step;  // 0 .. 3
    if (q == 0) return k == kFirstDoubling ? kSmallClasses - 1 : kSmallClasses + static_cast<std::size_t>(k - 1 - kFirstDoubling) * 4 + 3;
    return kSmallClasses + static_cast<std::size_t>(k - kFirstDoubling) * 4 + q - 1;
}

// How many free blocks of each class a thread keeps at most.
constexpr auto kBounds = [] {
    struct {
        std::uint32_t of[kClasses];
    } bounds{};
    for (std::size_t i = 0; i < kClasses; ++i) {
        const std::size_t bytes = i < kSmallClasses ? ThreadCache::kSmallClassBytes : ThreadCache::kLargeClassBytes;
        bounds.of[i] = static_cast<std::uint32_t>(std::max(ThreadCache::kMinBlocks, bytes / size_of_class(i)));
    }
    return bounds;
}();
static_assert(size_of_class(kClasses - 1) == ThreadCache::kLargest);

struct FreeBlock {
    FreeBlock* next;
};

struct List {
    FreeBlock* head;
    std::uint32_t count;
};

// Plain data: a thread's lists need no constructor and no destructor, so reaching them costs
// no check; `Release` below empties them when the thread ends.
struct Lists {
    List lists[kClasses];
    bool registered;  // the thread's Release is set up
    bool ended;       // the thread is ending: blocks go straight to free()
};

thread_local Lists mine;

void empty(Lists& lists) noexcept {
    for (List& list : lists.lists) {
        while (FreeBlock* block = list.head) {
            list.head = block->next;
            std::free(block);
        }
        list.count = 0;
    }
}

struct Release {
    ~Release() {
        mine.ended = true;
        empty(mine);
    }
};

void register_release() noexcept {
    mine.registered = true;
    // Registers the destructor with the thread's exit (it allocates nothing of ours: the
    // registration happens once, and `registered` is already set).
    static thread_local Release release;
    (void)&release;
}

}  // namespace

std::size_t ThreadCache::class_size(std::size_t size) noexcept {
    return size > kLargest ? 0 : size_of_class(class_of_request(size));
}

void* ThreadCache::allocate(std::size_t size) noexcept {
    if (size > kLargest) return std::malloc(size);
    const std::size_t index = class_of_request(size);
    List& list = mine.lists[index];
    if (FreeBlock* block = list.head) {
        list.head = block->next;
        --list.count;
        return block;
    }
    return std::malloc(size_of_class(index));
}

void ThreadCache::deallocate(void* block) noexcept {
    if (block == nullptr) return;
    if (mine.ended) {
        std::free(block);
        return;
    }
    const std::size_t index = class_of_block(::malloc_usable_size(block));
    if (index == kClasses) {
        std::free(block);
        return;
    }
    List& list = mine.lists[index];
    if (list.count >= kBounds.of[index]) {
        std::free(block);
        return;
    }
    if (!mine.registered) register_release();
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = list.head;
    list.head = free_block;
    ++list.count;
}

void* ThreadCache::reallocate(void* block, std::size_t size) noexcept {
    if (block == nullptr) return allocate(size);
    if (size == 0) {
        deallocate(block);
        return nullptr;
    }
    const std::size_t usable = ::malloc_usable_size(block);
    if (size <= usable) return block;
    void* larger = allocate(size);
    if (larger == nullptr) return nullptr;  // the old block stays, as with realloc
    std::memcpy(larger, block, usable);
    deallocate(block);
    return larger;
}

void ThreadCache::release() noexcept { empty(mine); }

std::size_t ThreadCache::cached_blocks() noexcept {
    std::size_t blocks = 0;
    for (const List& list : mine.lists) blocks += list.count;
    return blocks;
}

std::size_t ThreadCache::cached_bytes() noexcept {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kClasses; ++i) bytes += mine.lists[i].count * size_of_class(i);
    return bytes;
}

}  // namespace framework
