#pragma once
// Many clients at once from one thread: `count` connections to 127.0.0.1:`port` opened
// together, `request` sent on each, and each answer read until the other side closes, all
// within `deadline`. A connection costs a descriptor and no thread, so hundreds are under way
// at the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace testsupport {

// The statuses of the answers and how many connections got each; status 0 counts the
// connections that failed, or were not answered whole before the deadline.
std::map<int, std::size_t> request_burst(uint16_t port, std::size_t count, const std::string& request,
                                         std::chrono::milliseconds deadline);

// "200 x 798, 0 x 2": a burst's outcome for a failure message.
std::string burst_text(const std::map<int, std::size_t>& statuses);

}  // namespace testsupport
