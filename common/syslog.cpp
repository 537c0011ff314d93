#include "common/syslog.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "common/log_escape.hpp"
#include "common/rfc5424.hpp"
#include "common/strings.hpp"

namespace framework {
namespace {

long current_second() { return static_cast<long>(std::time(nullptr)); }

}  // namespace

int Syslog::socket_ = open_log_socket();
Syslog::SystemLog Syslog::system_log_ = &write_to_system_log;
Syslog::Clock Syslog::clock_ = &current_second;
const bool Syslog::rate_connected_ = [] {
    LineRate::connect(&Syslog::write_summary, &Syslog::clock_);
    return true;
}();

Syslog::Syslog(std::string_view ident, int options) {
    options_ = options;
    if (!ident.empty()) {
        const LineRate::Hold hold;
        ::closelog();
        tag_ = ident;
        ::openlog(tag_.c_str(), options_, LOG_USER);
    }
    static const bool registered = [] { return std::atexit(&Syslog::close_sinks) == 0; }();
    (void)registered;
}

void Syslog::close_sinks() noexcept {
    LineRate::close();
    LineRate::tell_due(clock_(), true);
    const LineRate::Hold hold;
    endpoint_.reset();
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    file_.close();
}

void Syslog::set_tag(std::string_view name) {
    if (name.empty()) return;
    const LineRate::Hold hold;
    ::closelog();  // openlog keeps the pointer, so let go of it before tag_ changes
    tag_ = name;
    ::openlog(tag_.c_str(), options_, LOG_USER);
}

void Syslog::set_log_level(std::string_view name) {
    int level = kWarning;
    if (!name.empty()) {
        for (const LogLevelName& entry : log_map) {
            if (iequals(entry.name, name)) {
                level = std::max(entry.level, kWarning);
                break;
            }
        }
    }
    log_level_.store(level, std::memory_order_relaxed);
    const char* reported = "warning";
    for (const LogLevelName& entry : log_map) {
        if (entry.level == level) {
            reported = entry.name.data();
            break;
        }
    }
    log(kWarning, "log level: %s", reported);
}

void Syslog::use_system_log() noexcept {
    file_.close();
    file_failed_.store(false, std::memory_order_relaxed);
    endpoint_.reset();
}

void Syslog::redirect_to_system_log() {
    const LineRate::Hold hold;
    use_system_log();
}

void Syslog::redirect(const sockaddr_in& endpoint) {
    const LineRate::Hold hold;
    use_system_log();
    if (socket_ >= 0) endpoint_ = endpoint;
}

void Syslog::redirect(std::string_view path) {
    const LineRate::Hold hold;
    use_system_log();
    if (path.empty()) {
        if (file_.dup(STDERR_FILENO)) {
            // Appending keeps lines of several processes that share the stream whole.
            const int flags = ::fcntl(file_.get_fd(), F_GETFL);
            if (flags != -1) ::fcntl(file_.get_fd(), F_SETFL, flags | O_APPEND);
        }
        return;
    }
    file_.open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

void Syslog::write_summary(int level, const char* line, int length) noexcept {
    write_message(level, line, length, LineRate::kWrite);
}

char* Syslog::message_buffer() noexcept {
    thread_local char msg[kMessageSize];
    return msg;
}

std::string_view Syslog::pack_rfc5424(int level, long time, std::string_view host, std::string_view message) {
    return pack_rfc5424_datagram(level, time, host, tag_, message);
}

void Syslog::write_message(int level, const char* msg, int length, int verdict) noexcept {
    if (length <= 0) return;  // an empty message is dropped; a formatting error too
    size_t len = std::min(static_cast<size_t>(length), kMessageSize - 1);
    // The formats hold no control byte, so a clean message, the usual case, is only scanned.
    if (has_control(msg, len)) {
        thread_local char escaped[kMessageSize];
        len = escape_controls(msg, len, escaped, kMessageSize);
        msg = escaped;
    }
    // The last line of its kind's budget: its words stand for those left out.
    if (verdict >= 0) LineRate::keep_words(verdict, msg, len);
    const int priority = std::min(level, kDebug);

    const bool to_file = file_.is_open() && !file_failed_.load(std::memory_order_relaxed);
    if (!to_file && !endpoint_) {
        system_log_(priority, msg);
        return;
    }
    if (!to_file) {
        send_log_datagram(socket_, *endpoint_, level, tag_, msg, len);
        return;
    }
    if (!write_log_line(file_, tag_.c_str(), msg, len)) {
        // The file is not closed here: other threads may be writing to its descriptor.
        // It is closed at the next redirect; until then the system log takes the lines,
        // this one included.
        file_failed_.store(true, std::memory_order_relaxed);
        system_log_(priority, msg);
    }
}

}  // namespace framework
