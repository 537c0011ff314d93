#pragma once
// The logger's sinks, each handed one finished message (escaped, at most kLogMessageSize - 1
// bytes): the system log, a file line ("%s %s %s[%d]: %.*s\n": time stamp, host, tag, pid,
// message) and an RFC 5424 datagram. Each writes with one call (syslog, one write() on an
// O_APPEND descriptor, one sendto), so lines of several threads and processes never
// interleave and nothing waits in a buffer; none allocates after a thread's first line.
#include <netinet/in.h>

#include <cstddef>
#include <string_view>

#include "common/file.hpp"

namespace framework {

// The message buffer of a line, terminator included.
inline constexpr std::size_t kLogMessageSize = 16384;

// An IPv4 datagram socket (close-on-exec) for the datagram sink; -1 when it cannot be made.
// Standard input, output and error are opened on /dev/null first where closed: a daemon
// started with them closed would otherwise get the socket on one of them, which a later
// redirection of the standard streams would close.
int open_log_socket() noexcept;

// syslog(3) with `message` as its text ("%s"), at `priority` (0-7).
void write_to_system_log(int priority, const char* message);

// One file line of `message` (`length` bytes) under `tag` on `file`; false when the write
// fails. The time stamp is made at most once a second, the host name once, per thread.
bool write_log_line(File& file, const char* tag, const char* message, std::size_t length) noexcept;

// One datagram of `message` at `level` under `tag` to `endpoint` on `socket`; one that
// cannot be sent is lost without a word.
void send_log_datagram(int socket, const sockaddr_in& endpoint, int level, std::string_view tag,
                       const char* message, std::size_t length) noexcept;

}  // namespace framework
