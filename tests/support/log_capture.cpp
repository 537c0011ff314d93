/*
 * Routes the logger's system-log function pointer through record() once, during static
 * initialisation. LogCapture objects then switch a shared, mutex-guarded recording on and off.
 * While recording is on, each line is appended to the text with a newline instead of reaching the
 * earlier sink; while it is off, lines go to the saved forward pointer. A capture may also change
 * the logger's threshold, and it restores the saved level by name when destroyed.
 */
#include "support/log_capture.hpp"

#include <mutex>

#include "common/syslog.hpp"
#include "support/fork_child.hpp"
#include "support/test_support.hpp"

namespace testsupport {
namespace {

struct Recording {
    std::mutex mutex;
    bool on = false;
    std::string text;
};

// A function-local static, so the mutex and text exist before the first line is logged, even from
// another file's initialiser.
Recording& recording() {
    static Recording r;
    return r;
}

framework::Syslog::SystemLog forward = nullptr;

void record(int priority, const char* message) {
    {
        Recording& r = recording();
        std::lock_guard lock(r.mutex);
        if (r.on) {
            r.text += message;
            r.text += '\n';
            return;
        }
    }
    // The earlier sink is called after the lock is released, so it never runs while other logging
    // threads wait on the mutex.
    if (forward) forward(priority, message);
}

// Dynamic initialisation runs before main, while the program has one thread.
const bool installed = [] {
    // The recording is built here, before record can be installed and reached.
    recording();
    forward = framework::Syslog::system_log_;
    framework::Syslog::system_log_ = &record;
    return true;
}();

// Maps a numeric level back to the name set_log_level takes. A level missing from log_map falls
// back to "info".
const char* level_name(int level) {
    for (const auto& entry : framework::log_map)
        if (entry.level == level) return entry.name.data();
    return "info";
}

}  // namespace

LogCapture::LogCapture(const char* level) : saved_level_(framework::Syslog::get_log_level()) {
    (void)installed;
    {
        Recording& r = recording();
        std::lock_guard lock(r.mutex);
        r.text.clear();
        r.on = true;
    }
    if (level) framework::Syslog::set_log_level(level);  // logs through the capture
}

LogCapture::~LogCapture() {
    // The level is reset only if it changed, and before recording stops, so the level line goes
    // into the capture rather than to the system log.
    if (framework::Syslog::get_log_level() != saved_level_)
        framework::Syslog::set_log_level(level_name(saved_level_));
    Recording& r = recording();
    std::lock_guard lock(r.mutex);
    r.on = false;
}

std::string LogCapture::text() const {
    Recording& r = recording();
    std::lock_guard lock(r.mutex);
    return r.text;
}

bool LogCapture::has(const std::string& part) const {
    return text().find(part) != std::string::npos;
}

bool LogCapture::has_line(const std::string& line) const {
    // The leading newline lets the first line match too, and every recorded line ends in '\n'. So
    // "ab" matches the line "ab" but not "xab" or "abc".
    const std::string all = "\n" + text();
    return all.find("\n" + line + "\n") != std::string::npos;
}

std::string capture_child_log(const std::function<void()>& body) {
    TempDir dir;
    const std::string path = dir.file("log");
    const auto status = run_in_child([&] {
        if (!redirect_standard_streams("", path)) return 2;
        framework::Syslog::redirect("");  // lines to standard error
        body();
        return 0;
    });
    if (!child_ok(status)) return "<child failed>";
    return read_file(path);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace testsupport
