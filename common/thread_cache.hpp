#pragma once
// Per-thread lists of free memory blocks in front of malloc. A connection makes and drops
// a few dozen blocks (its session, parser fields, answer, JSON values, OpenSSL's objects and
// buffers); the same sizes come back at once on the same loop thread. glibc keeps only seven
// small blocks of a size per thread and takes an arena lock for the rest, and for every block
// above 1 KiB: here a thread keeps more of them, up to a bound in bytes for each size, and
// takes and gives them without a lock.
//
// Sizes are rounded up to one of the classes (16-byte steps up to 1 KiB, then four steps per
// doubling up to 64 KiB); larger blocks go straight to malloc. A block may be freed on any
// thread: it joins that thread's list. Every block is a malloc block of its class's size, so
// what a list cannot take goes back to free(). The program's allocation functions (main.cpp)
// and OpenSSL's go through here; the sanitizer builds keep malloc's own, which they watch.
#include <cstddef>

namespace framework {

class ThreadCache {
public:
    // A block of at least `size` bytes, aligned as malloc's; nullptr when malloc fails.
    static void* allocate(std::size_t size) noexcept;
    // Takes back a block of `allocate` (or of malloc); nullptr is ignored.
    static void deallocate(void* block) noexcept;
    // realloc's contract on blocks of `allocate`.
    static void* reallocate(void* block, std::size_t size) noexcept;
    // Gives the calling thread's free blocks back to malloc (a thread that ends does so too).
    static void release() noexcept;
    // The free blocks the calling thread keeps, and their bytes.
    static std::size_t cached_blocks() noexcept;
    static std::size_t cached_bytes() noexcept;

    static constexpr std::size_t kLargest = 65536;
    // The bytes a thread keeps at most for one class (at least kMinBlocks blocks).
    static constexpr std::size_t kSmallClassBytes = 8192;   // classes up to 1 KiB
    static constexpr std::size_t kLargeClassBytes = 65536;  // the others
    static constexpr std::size_t kMinBlocks = 2;

    // The class size `allocate` gives a request of `size` bytes (0 above kLargest).
    static std::size_t class_size(std::size_t size) noexcept;
};

}  // namespace framework
