#pragma once
// Gives back the memory a burst of connections leaves behind. After a burst the connections'
// blocks are free but stay resident in the allocator (glibc's per-thread arenas, and the
// per-thread free lists of common/thread_cache); once no connection is left they go back to
// the system: only after a burst, and at most once a second, since a trim walks (and locks)
// every arena in turn. The network layer says when connections come and go; the policy is here.
#include <cstddef>

namespace framework::idle_memory {

// Live connections from which on a burst's memory is worth giving back.
constexpr std::size_t kBurst = 16;

// A new connection made a transport's live count `live` (any thread).
void note_live(std::size_t live);
// The last connection has ended (any thread): a burst's memory goes back, unless a give-back
// ran less than a second ago.
void none_left();
// A loop's heartbeat found no connection: the calling thread's free blocks go back to malloc,
// and a give-back that the once-a-second bound skipped is made now.
void idle_beat();

}  // namespace framework::idle_memory
