#pragma once
// The log lines that reach the system-log sink while a LogCapture lives.
//
// The logger reads its system-log seam without a lock, from every thread that logs, so
// the seam is set once, before main, and never swapped while event-loop threads run: a
// capture only switches the recording on and off. Lines logged while no capture lives
// go on to the system log, as without the seam.
//
// Also: the log of a piece of code run in a forked child, and counting a text in a log.
#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

class LogCapture {
public:
    // Starts recording with an empty text; a level name also sets a finer threshold for
    // the capture's life (the level line itself is recorded).
    explicit LogCapture(const char* level = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;                    // every line, each ended by '\n'
    bool has(const std::string& part) const;     // some line holds `part`
    bool has_line(const std::string& line) const;  // some line is exactly `line`

private:
    int saved_level_;
};

// Runs `body` in a forked child whose logger writes to standard error, kept in a file, and
// returns what it wrote ("<child failed>" when the child did not end well). The logger is
// process-wide, so the parent's sink is left alone.
std::string capture_child_log(const std::function<void()>& body);

// How many times `part` occurs in `text`, overlapping occurrences included.
std::size_t count_of(const std::string& text, const std::string& part);

}  // namespace testsupport
