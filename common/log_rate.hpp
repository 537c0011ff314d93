#pragma once
// framework::LineRate: the logger's bound on the rate of lines at levels up to warning.
// Those pass every threshold, and many are caused by peers (one refused request logs two),
// so past kLineBudget lines of one kind within one second of the process, lines of that
// kind are counted, not formatted nor written, and one line
//   "<n> lines like '<the first words of its last written line>' left out in the <s> s from <hh:mm:ss>"
// tells of them, <s> seconds from the local time of the first one left out up to the last.
// It is written once their second is over: before the next line the process logs, or,
// when none comes, about a second later by a thread of its own (started by the first line
// left out; none runs across a fork, the parent's is started again after it); and at exit.
//
// A line's kind is the place in the source that logs it (LogFormat::kind), not its text:
// "%s: %s" logged by a client's parse error and by an upstream's refused connection is two
// kinds, so the flood of one never hides the first lines of the other.
//
// One table for the process rather than one per thread: the budget is the role's whatever
// the number of its loop threads, and a kind's left-out lines are told of in one summary.
// Admitting a line costs a few atomic operations on its kind's entry and takes no lock;
// summaries are written under a lock, which also keeps them out while the sinks change.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace framework {

class LineRate {
public:
    // Lines of one kind written per second at levels up to kLimitedLevel (warning).
    static constexpr unsigned kLineBudget = 100;
    static constexpr int kLimitedLevel = 4;

    // Verdicts of admit, besides a kind's index.
    static constexpr int kWrite = -1;    // write the line
    static constexpr int kLeftOut = -2;  // over its kind's budget: counted, not written

    // Writes one summary line of `length` bytes at `level` through the logger's sink.
    using Writer = void (*)(int level, const char* line, int length) noexcept;
    // The current second as the logger counts it.
    using Clock = long (*)();

    // Where summaries go, and the clock that tells the second (read through `clock`, so that
    // a clock replaced later is the one read; time(2) until then). Set once, before main.
    static void connect(Writer writer, const Clock* clock) noexcept;

    // Counts a line of `kind` at `level` in the clock's current second, first writing the
    // summaries that are due: kLeftOut, kWrite, or the index of the kind whose words the
    // line, the last of its budget, is to leave for a summary (keep_words). `format` stands
    // for the kind's words in a summary when none were kept. Lines above kLimitedLevel are
    // always written.
    static int admit(int level, std::uint64_t kind, const char* format) noexcept;
    // Keeps the first words of `message` (`length` bytes) for the kind at `index`.
    static void keep_words(int index, const char* message, std::size_t length) noexcept;

    // Whether some summary waits to be written: a line of any level then goes through admit.
    static bool any_due() noexcept { return due_.load(std::memory_order_acquire) != 0; }
    // Writes the summaries of the seconds before `now`, or every summary with `all`.
    static void tell_due(long now, bool all) noexcept;

    // Forgets every kind's count and what was left out (a forked child starts afresh).
    // Run while no summary is being written.
    static void forget() noexcept;
    // Ends the summaries' thread for good (at exit, before the sinks close); what is still
    // due is then written by tell_due(now, true).
    static void close() noexcept;

    // While one lives, no summary is written: the sinks may change.
    class Hold {
    public:
        Hold() noexcept;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

private:
    // Makes `second` due unless an earlier one is.
    static void note_due(long second) noexcept;

    // The second of the oldest line left out and not yet told of; 0 when there is none. It
    // stays set while that line is being told of, so that a line logged meanwhile waits for
    // the summary (which comes before it).
    static inline std::atomic<long> due_{0};
};

}  // namespace framework
