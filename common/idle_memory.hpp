#pragma once
// Gives back the memory a burst of connections leaves behind. After a burst the connections'
// blocks are free, but the allocator keeps their pages for the thread's next allocations
// (mimalloc: each thread's own heap) until that thread allocates or frees again; a loop left
// idle would hold them for good. So once after each burst, each loop's thread hands its free
// pages back to the system when its heartbeat finds no connection left. The network layer says
// when connections come and go; the policy is here.
#include <cstddef>

#ifdef TRAVINE_MIMALLOC
#include <mimalloc.h>
#endif

namespace framework::idle_memory {

#ifdef TRAVINE_MIMALLOC
// The allocator's delay before freed memory goes back, which a give-back sets to 0 for a while:
// mimalloc 2.1 renamed it "purge" (2.0: "decommit"); 3.x has only the new name.
#if MI_MALLOC_VERSION >= 210
inline constexpr mi_option_t kFreeDelay = mi_option_purge_delay;
#else
inline constexpr mi_option_t kFreeDelay = mi_option_decommit_delay;
#endif
#endif

// Live connections from which on a burst's memory is worth giving back.
constexpr std::size_t kBurst = 16;

// A new connection made a transport's live count `live` (any thread).
void note_live(std::size_t live);
// A loop's heartbeat found no connection: the calling thread's free memory goes back to the
// system, once after each burst.
void idle_beat();

}  // namespace framework::idle_memory
