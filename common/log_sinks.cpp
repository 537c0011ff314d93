/*
 * Hands one finished log message to a sink: syslog, a file line behind a time stamp, host, tag and
 * pid prefix, or an RFC 5424 datagram. A file line is assembled in a per-thread buffer so it
 * leaves in one write. The time stamp and host name are cached per thread and recomputed only when
 * stale or missing.
 */
#include "common/log_sinks.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/rfc5424.hpp"

namespace framework {
namespace {

void open_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null_fd = ::open("/dev/null", O_RDWR);  // takes the lowest free slot: fd
            // Only a descriptor that missed the standard slot lands above 2; it is closed rather
            // than kept.
            if (null_fd > 2) ::close(null_fd);
        }
    }
}

// The host name, looked up once per thread; retried while the look-up fails.
const char* host_name() noexcept {
    thread_local char hostname[65] = {};
    if (hostname[0] == '\0') {
        if (::gethostname(hostname, 64) != 0) hostname[0] = '\0';
        // gethostname may leave a truncated name unterminated, so byte 64 is forced to end it.
        hostname[64] = '\0';
    }
    return hostname;
}

constexpr std::size_t kPrefixMax = 512;  // time stamp, host, tag and pid of a file line

}  // namespace

int open_log_socket() noexcept {
    open_standard_descriptors();
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

void write_to_system_log(int priority, const char* message) { ::syslog(priority, "%s", message); }

bool write_log_line(File& file, const char* tag, const char* message, std::size_t length) noexcept {
    const time_t now = std::time(nullptr);
    thread_local char ts[24] = {};
    thread_local time_t prev_time = -1;
    if (now != prev_time) {
        ts[0] = '\0';
        struct tm tm {};
        // On failure prev_time is left as it was, so the next call tries again, and this line's
        // prefix starts with an empty stamp.
        if (::localtime_r(&now, &tm) != nullptr && std::strftime(ts, sizeof(ts), "%b %d %H:%M:%S", &tm) != 0)
            prev_time = now;
        else
            ts[0] = '\0';
    }

    thread_local char line[kPrefixMax + kLogMessageSize];
    // With the message capped at 16383 bytes, a line is at most 511 + 16383 + 1 = 16895 bytes,
    // inside the 16896-byte buffer.
    if (length > kLogMessageSize - 1) length = kLogMessageSize - 1;
    int prefix = std::snprintf(line, kPrefixMax, "%s %s %s[%d]: ", ts, host_name(), tag, static_cast<int>(::getpid()));
    if (prefix < 0) prefix = 0;
    // snprintf returns the untruncated length; 511 is where its terminator sits, and the message
    // overwrites it.
    if (static_cast<std::size_t>(prefix) >= kPrefixMax) prefix = kPrefixMax - 1;  // a huge tag
    std::memcpy(line + prefix, message, length);
    line[prefix + length] = '\n';
    return file.write(line, static_cast<std::size_t>(prefix) + length + 1);
}

void send_log_datagram(int socket, const sockaddr_in& endpoint, int level, std::string_view tag,
                       const char* message, std::size_t length) noexcept {
    try {
        const std::string_view pkt =
            pack_rfc5424_datagram(level, static_cast<long>(std::time(nullptr)), host_name(), tag, {message, length});
        ::sendto(socket, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&endpoint), sizeof(sockaddr_in));
    } catch (...) {
        // out of memory for the packet: the line is lost like an unsendable datagram
    }
}

}  // namespace framework
