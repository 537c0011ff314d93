#pragma once

#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on, kept for this test program until it ends: a
// socket bound to it, not listening, with SO_REUSEADDR and SO_REUSEPORT. The kernel hands the
// port to no other bind to port 0 and no outgoing connection, so tests running side by side never
// get the same one; the gateway and the tests' listeners, which set those options, still bind it;
// and a connection to it is refused until one of them listens.
uint16_t free_port();

}  // namespace testsupport
