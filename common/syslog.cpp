#include "common/syslog.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <ctime>

#include "common/log_escape.hpp"
#include "common/rfc5424.hpp"
#include "common/strings.hpp"

namespace framework {
namespace {

long current_second() { return static_cast<long>(std::time(nullptr)); }

// The rate bound's table: one entry per kind (the place that logs), taken by its first line.
// One table for the process rather than one per thread: the budget is the role's whatever
// the number of its loop threads, and a kind's left-out lines are told of in one summary,
// not one per thread. Entries are atomics, so a line costs a few atomic operations and no
// lock; the words kept for a summary are guarded by a flag that is tried, never waited on.
constexpr unsigned kKindBits = 8;
constexpr std::size_t kKinds = std::size_t{1} << kKindBits;
constexpr std::size_t kWordsMax = 40;  // of a summary's example, "..." added when cut

struct alignas(64) LineKind {
    std::atomic<std::uint64_t> kind{0};  // the place that logs it; 0 while the entry is free
    std::atomic<const char*> format{nullptr};
    // The second (its low 32 bits) in the high half, the lines written in it in the low half.
    std::atomic<std::uint64_t> window{0};
    std::atomic<std::uint32_t> left_out{0};
    std::atomic<long> left_out_since{0};  // the second of the first line left out
    std::atomic<int> level{0};
    std::atomic<bool> words_busy{false};
    char words[kWordsMax + 4] = {};  // the first words of the kind's last line written
};

LineKind kinds[kKinds];

// The entry of `kind`, taken if it has none; -1 when the table is full, so that a kind never
// shares another's budget (its first line is never hidden by another kind's flood).
int find_kind(std::uint64_t kind, const char* format) noexcept {
    const auto start = static_cast<std::size_t>((kind * 0x9E3779B97F4A7C15ull) >> (64 - kKindBits));
    for (std::size_t i = 0; i < kKinds; ++i) {
        const std::size_t index = (start + i) % kKinds;
        LineKind& entry = kinds[index];
        std::uint64_t taken = entry.kind.load(std::memory_order_acquire);
        if (taken == 0 && entry.kind.compare_exchange_strong(taken, kind, std::memory_order_acq_rel)) {
            entry.format.store(format, std::memory_order_release);
            return static_cast<int>(index);
        }
        if (taken == kind) return static_cast<int>(index);
    }
    return -1;
}

// Copies the first words of `text` into `out` (kWordsMax + 4 bytes): all of a short text, or
// up to the last blank within kWordsMax bytes and "...".
void copy_words(const char* text, std::size_t length, char* out) noexcept {
    if (length <= kWordsMax) {
        std::memcpy(out, text, length);
        out[length] = '\0';
        return;
    }
    std::size_t cut = kWordsMax;
    while (cut > 0 && text[cut] != ' ') --cut;
    if (cut == 0) cut = kWordsMax;
    std::memcpy(out, text, cut);
    std::memcpy(out + cut, "...", 4);
}

}  // namespace

int Syslog::socket_ = open_log_socket();
Syslog::SystemLog Syslog::system_log_ = &write_to_system_log;
Syslog::Clock Syslog::clock_ = &current_second;

namespace {
// The parent tells of its own left-out lines; a child counts only its own.
const bool forgets_at_fork = ::pthread_atfork(nullptr, nullptr, [] { Syslog::forget_line_counts(); }) == 0;
}  // namespace

Syslog::Syslog(std::string_view ident, int options) {
    options_ = options;
    if (!ident.empty()) {
        ::closelog();
        tag_ = ident;
        ::openlog(tag_.c_str(), options_, LOG_USER);
    }
    static const bool registered = [] { return std::atexit(&Syslog::close_sinks) == 0; }();
    (void)registered;
}

void Syslog::close_sinks() noexcept {
    tell_due(clock_(), true);
    endpoint_.reset();
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    file_.close();
}

void Syslog::set_tag(std::string_view name) {
    if (name.empty()) return;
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

void Syslog::redirect_to_system_log() {
    file_.close();
    file_failed_.store(false, std::memory_order_relaxed);
    endpoint_.reset();
}

void Syslog::redirect(const sockaddr_in& endpoint) {
    redirect_to_system_log();
    if (socket_ >= 0) endpoint_ = endpoint;
}

void Syslog::redirect(std::string_view path) {
    redirect_to_system_log();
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

void Syslog::forget_line_counts() noexcept {
    (void)forgets_at_fork;
    for (LineKind& kind : kinds) {
        kind.window.store(0, std::memory_order_relaxed);
        kind.left_out.store(0, std::memory_order_relaxed);
        kind.left_out_since.store(0, std::memory_order_relaxed);
        kind.words_busy.store(false, std::memory_order_release);
    }
    summaries_due_.store(0, std::memory_order_relaxed);
}

int Syslog::admit(int level, std::uint64_t kind_of_line, const char* format) noexcept {
    const long now = clock_();
    const long due = summaries_due_.load(std::memory_order_relaxed);
    if (due != 0 && due < now) tell_due(now, false);
    if (level > kLimitedLevel) return kWrite;
    const int index = find_kind(kind_of_line, format);
    if (index < 0) return kWrite;
    LineKind& kind = kinds[index];
    const std::uint64_t second = static_cast<std::uint32_t>(now);
    std::uint64_t state = kind.window.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next = 0;
        if ((state >> 32) != second)
            next = second << 32 | 1;
        else if ((state & 0xffffffffu) < kLineBudget)
            next = state + 1;
        else
            break;
        if (kind.window.compare_exchange_weak(state, next, std::memory_order_relaxed)) {
            // A new second: what the last one left out is told before this line.
            if ((state >> 32) != second) tell_left_out(index, now);
            return (next & 0xffffffffu) == kLineBudget ? index : kWrite;
        }
    }
    if (kind.left_out.fetch_add(1, std::memory_order_relaxed) == 0) {
        kind.left_out_since.store(now, std::memory_order_relaxed);
        kind.level.store(level, std::memory_order_relaxed);
        long none = 0;
        summaries_due_.compare_exchange_strong(none, now, std::memory_order_relaxed);
    }
    return kLeftOut;
}

void Syslog::tell_left_out(int index, long now) noexcept {
    LineKind& kind = kinds[index];
    const std::uint32_t count = kind.left_out.exchange(0, std::memory_order_relaxed);
    if (count == 0) return;
    // The first line's second is stored just after the count: one not seen yet counts as 1 s.
    const long since = kind.left_out_since.load(std::memory_order_relaxed);
    const long seconds = since > 0 ? std::max(1L, now - since) : 1L;
    char words[kWordsMax + 4] = {};
    if (!kind.words_busy.exchange(true, std::memory_order_acquire)) {
        std::memcpy(words, kind.words, sizeof words);
        kind.words_busy.store(false, std::memory_order_release);
    }
    if (words[0] == '\0') {
        const char* format = kind.format.load(std::memory_order_acquire);
        if (format != nullptr) copy_words(format, std::strlen(format), words);
    }
    char line[160];
    const int length = std::snprintf(line, sizeof line, "%u %s like '%s' left out in the last %ld s",
                                     static_cast<unsigned>(count), count == 1 ? "line" : "lines", words,
                                     seconds);
    // A level not seen yet (stored with that second) is taken as an error's.
    write_message(std::max(kind.level.load(std::memory_order_relaxed), kError), line, length);
}

void Syslog::tell_due(long now, bool all) noexcept {
    if (summaries_due_.exchange(0, std::memory_order_relaxed) == 0 && !all) return;  // being told
    long still = 0;
    for (std::size_t i = 0; i < kKinds; ++i) {
        if (kinds[i].left_out.load(std::memory_order_relaxed) == 0) continue;
        const long since = kinds[i].left_out_since.load(std::memory_order_relaxed);
        if (all || since < now)
            tell_left_out(static_cast<int>(i), now);
        else
            still = since;
    }
    long none = 0;
    if (still != 0) summaries_due_.compare_exchange_strong(none, still, std::memory_order_relaxed);
}

char* Syslog::message_buffer() noexcept {
    thread_local char msg[kMessageSize];
    return msg;
}

std::string_view Syslog::pack_rfc5424(int level, long time, std::string_view host, std::string_view message) {
    return pack_rfc5424_datagram(level, time, host, tag_, message);
}

void Syslog::write_message(int level, const char* msg, int length, int kind) noexcept {
    if (length <= 0) return;  // an empty message is dropped; a formatting error too
    size_t len = std::min(static_cast<size_t>(length), kMessageSize - 1);
    // The formats hold no control byte, so a clean message, the usual case, is only scanned.
    if (has_control(msg, len)) {
        thread_local char escaped[kMessageSize];
        len = escape_controls(msg, len, escaped, kMessageSize);
        msg = escaped;
    }
    if (kind >= 0) {  // the last line of its kind's budget: its words stand for those left out
        LineKind& entry = kinds[kind];
        if (!entry.words_busy.exchange(true, std::memory_order_acquire)) {
            copy_words(msg, len, entry.words);
            entry.words_busy.store(false, std::memory_order_release);
        }
    }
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
