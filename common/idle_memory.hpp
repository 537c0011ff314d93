#pragma once
// Gives back the memory a burst of connections leaves behind. After a burst the connections'
// blocks are free, but the allocator keeps their pages for the thread's next allocations
// (mimalloc: each thread's own heap) until that thread allocates or frees again; a loop left
// idle would hold them for good. So once after each burst, each loop's thread hands its free
// pages back to the system when its heartbeat finds no connection left. The network layer says
// when connections come and go; the policy is here.
#include <cstddef>

namespace framework::idle_memory {

// Live connections from which on a burst's memory is worth giving back.
constexpr std::size_t kBurst = 16;

// A new connection made a transport's live count `live` (any thread).
void note_live(std::size_t live);
// A loop's heartbeat found no connection: the calling thread's free memory goes back to the
// system, once after each burst.
void idle_beat();

}  // namespace framework::idle_memory
