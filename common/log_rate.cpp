#include "common/log_rate.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace framework {
namespace {

constexpr int kError = 3;  // the level of a summary whose kind's level is not known yet

// The table: one entry per kind, taken by the kind's first line at a limited level. Entries
// are atomics, so a line costs a few atomic operations and no lock; the words kept for a
// summary are guarded by a flag that is tried, never waited on.
constexpr unsigned kKindBits = 8;
constexpr std::size_t kKinds = std::size_t{1} << kKindBits;
constexpr std::size_t kWordsMax = 40;  // of a summary's example, "..." added when cut
constexpr std::uint64_t kLow = 0xffffffffu;

struct alignas(64) LineKind {
    std::atomic<std::uint64_t> kind{0};  // the place that logs it; 0 while the entry is free
    std::atomic<const char*> format{nullptr};
    // The second (its low 32 bits) in the high half, the lines written in it in the low half.
    std::atomic<std::uint64_t> window{0};
    // The lines left out and not yet told of in the low half, the second of the first of
    // them (its low 32 bits) in the high half, marked by that line just after it counted
    // itself: taken together when they are told of.
    std::atomic<std::uint64_t> left_out{0};
    std::atomic<long> last{0};  // the second of the latest line left out
    std::atomic<int> level{0};
    std::atomic<bool> words_busy{false};
    char words[kWordsMax + 4] = {};  // the first words of the kind's last line written
};

LineKind kinds[kKinds];

long system_second() { return static_cast<long>(std::time(nullptr)); }
const LineRate::Clock system_clock = &system_second;

LineRate::Writer writer = nullptr;
const LineRate::Clock* clock_source = &system_clock;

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

// The second of the first line of the count in `state` (a left_out value): the one whose
// low 32 bits are marked there, at or before `now`; `now` while it is not marked yet, or
// for one after `now` (the clock was set back).
long first_second(std::uint64_t state, long now) noexcept {
    const auto low = static_cast<std::uint32_t>(state >> 32);
    const auto back = static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) - low);
    return low == 0 || back > (1u << 31) ? now : now - static_cast<long>(back);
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

// Writes the summary of `kind` when some of its lines were left out.
void tell_left_out(LineKind& kind, long now) noexcept {
    const std::uint64_t state = kind.left_out.exchange(0, std::memory_order_seq_cst);
    const auto count = static_cast<std::uint32_t>(state & kLow);
    if (count == 0 || writer == nullptr) return;
    // The latest line's second is stored before its count, so it is never before the
    // first's; a line of the next count may have stored a later one already.
    const long last = std::min(kind.last.load(std::memory_order_relaxed), now);
    const long first = (state >> 32) == 0 ? last : std::min(first_second(state, now), last);
    char words[kWordsMax + 4] = {};
    if (!kind.words_busy.exchange(true, std::memory_order_acquire)) {
        std::memcpy(words, kind.words, sizeof words);
        kind.words_busy.store(false, std::memory_order_release);
    }
    if (words[0] == '\0') {
        const char* format = kind.format.load(std::memory_order_acquire);
        if (format != nullptr) copy_words(format, std::strlen(format), words);
    }
    char from[16] = {};
    const time_t start = static_cast<time_t>(first);
    struct tm tm {};
    if (::localtime_r(&start, &tm) == nullptr || std::strftime(from, sizeof from, "%H:%M:%S", &tm) == 0)
        std::snprintf(from, sizeof from, "%ld", first);
    char line[192];
    const int length = std::snprintf(line, sizeof line, "%u %s like '%s' left out in the %ld s from %s",
                                     static_cast<unsigned>(count), count == 1 ? "line" : "lines", words,
                                     last - first + 1, from);
    // A level not seen yet (stored just after the count) is taken as an error's.
    writer(std::max(kind.level.load(std::memory_order_relaxed), kError), line, length);
}

// The thread that writes summaries when no line comes to write them, and the lock under
// which every summary is written. It never runs across a fork: the forking thread ends it
// first and holds the lock through the fork, so the child gets a consistent lock and no
// half-written summary, and the parent starts the thread again.
struct Teller {
    std::mutex lock;  // held while summaries are written, the sinks change or the thread starts or ends
    std::condition_variable wake;
    std::thread thread;
    bool stop = false;     // the thread is to end
    bool closed = false;   // none is started any more: the process is ending
    bool restart = false;  // ended for a fork: started again in the parent
    std::atomic<bool> running{false};
};

// Made on first use and never destroyed: a thread still logging while the process exits
// never finds it gone.
Teller& teller() {
    static Teller& state = *new Teller;
    return state;
}

void run_teller() noexcept {
    Teller& t = teller();
    std::unique_lock lock(t.lock);
    while (!t.stop) {
        // Until just past the start of the next second of the real clock, when one is over.
        const auto into_second = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch()) %
                                 std::chrono::seconds(1);
        t.wake.wait_for(lock, std::chrono::seconds(1) - into_second + std::chrono::milliseconds(10));
        if (t.stop) break;
        lock.unlock();
        LineRate::tell_due((*clock_source)(), false);
        lock.lock();
    }
}

// With t.lock held.
void start_teller(Teller& t) noexcept {
    if (t.closed || t.thread.joinable()) return;
    t.stop = false;
    // Ended before the statics it writes through are destroyed, in a process whose logger
    // closes no sinks at exit too (registered once; a forked child inherits it).
    static const bool ended_at_exit = std::atexit(&LineRate::close) == 0;
    (void)ended_at_exit;
    // Every signal blocked in it: the process's signals go to the threads that expect them.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        t.thread = std::thread(run_teller);
        t.running.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
        // No thread: what is left out is told of by the next line or at exit.
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void start_teller_once() noexcept {
    Teller& t = teller();
    if (t.running.load(std::memory_order_acquire)) return;
    std::lock_guard lock(t.lock);
    start_teller(t);
}

// Ends the thread, with t.lock held on return.
void end_teller(Teller& t) noexcept {
    t.lock.lock();
    while (t.thread.joinable()) {
        t.stop = true;
        t.running.store(false, std::memory_order_release);
        t.wake.notify_all();
        std::thread ending = std::move(t.thread);
        t.lock.unlock();
        ending.join();
        t.lock.lock();
        t.restart = !t.closed;
    }
}

void before_fork() noexcept {
    Teller& t = teller();
    end_teller(t);
}

void after_fork_in_parent() noexcept {
    Teller& t = teller();
    if (t.restart) start_teller(t);
    t.restart = false;
    t.lock.unlock();
}

void after_fork_in_child() noexcept {
    Teller& t = teller();
    t.restart = false;
    t.stop = false;
    t.running.store(false, std::memory_order_relaxed);
    // The parent tells of its own left-out lines; a child counts only its own.
    LineRate::forget();
    t.lock.unlock();
}

const bool fork_handled = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

void LineRate::connect(Writer to, const Clock* clock) noexcept {
    (void)fork_handled;
    writer = to;
    clock_source = clock;
}

int LineRate::admit(int level, std::uint64_t kind, const char* format) noexcept {
    const long now = (*clock_source)();
    const long due = due_.load(std::memory_order_acquire);
    if (due != 0 && due < now) tell_due(now, false);
    if (level > kLimitedLevel) return kWrite;
    const int index = find_kind(kind, format);
    if (index < 0) return kWrite;
    LineKind& entry = kinds[index];
    const std::uint64_t second = static_cast<std::uint32_t>(now);
    std::uint64_t state = entry.window.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next = 0;
        if ((state >> 32) != second)
            next = second << 32 | 1;
        else if ((state & kLow) < kLineBudget)
            next = state + 1;
        else
            break;
        if (entry.window.compare_exchange_weak(state, next, std::memory_order_relaxed))
            return (next & kLow) == kLineBudget ? index : kWrite;
    }
    if (entry.last.load(std::memory_order_relaxed) != now) entry.last.store(now, std::memory_order_relaxed);
    // One more line of the count under way; when there was none, this line starts one and
    // marks it with its second (a summary that comes before the mark takes it as unknown).
    state = entry.left_out.fetch_add(1, std::memory_order_seq_cst);
    if ((state & kLow) != 0) return kLeftOut;
    const std::uint64_t mark = second << 32;
    state += 1;  // as this line left it
    while ((state & kLow) != 0 && (state >> 32) != second &&
           !entry.left_out.compare_exchange_weak(state, (state & kLow) | mark, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
    }
    entry.level.store(level, std::memory_order_relaxed);
    note_due(now);
    start_teller_once();
    return kLeftOut;
}

void LineRate::note_due(long second) noexcept {
    long due = due_.load(std::memory_order_seq_cst);
    while ((due == 0 || due > second) &&
           !due_.compare_exchange_weak(due, second, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
    }
}

void LineRate::keep_words(int index, const char* message, std::size_t length) noexcept {
    if (index < 0 || static_cast<std::size_t>(index) >= kKinds) return;
    LineKind& entry = kinds[index];
    if (!entry.words_busy.exchange(true, std::memory_order_acquire)) {
        copy_words(message, length, entry.words);
        entry.words_busy.store(false, std::memory_order_release);
    }
}

void LineRate::tell_due(long now, bool all) noexcept {
    if (!all) {
        const long due = due_.load(std::memory_order_acquire);
        if (due == 0 || due >= now) return;
    }
    // A line that finds a summary due waits here for it, so that the summary comes first.
    std::lock_guard lock(teller().lock);
    const long due = due_.load(std::memory_order_acquire);
    if (due == 0 || (!all && due >= now)) return;  // told meanwhile
    long still = 0;
    for (LineKind& entry : kinds) {
        const std::uint64_t state = entry.left_out.load(std::memory_order_seq_cst);
        if ((state & kLow) == 0) continue;
        const long first = first_second(state, now);
        if (all || first < now)
            tell_left_out(entry, now);
        else
            still = still == 0 ? first : std::min(still, first);
    }
    due_.store(still, std::memory_order_seq_cst);
    // A kind's first line left out while the table was read found a summary due and left
    // its own to this one: what is still counted is due again.
    for (LineKind& entry : kinds) {
        const std::uint64_t state = entry.left_out.load(std::memory_order_seq_cst);
        if ((state & kLow) != 0) note_due(first_second(state, now));
    }
}

void LineRate::forget() noexcept {
    for (LineKind& entry : kinds) {
        entry.window.store(0, std::memory_order_relaxed);
        entry.left_out.store(0, std::memory_order_relaxed);
        entry.last.store(0, std::memory_order_relaxed);
        entry.words_busy.store(false, std::memory_order_release);
    }
    due_.store(0, std::memory_order_relaxed);
}

void LineRate::close() noexcept {
    Teller& t = teller();
    t.lock.lock();
    t.closed = true;
    t.lock.unlock();
    end_teller(t);
    t.restart = false;
    t.lock.unlock();
}

LineRate::Hold::Hold() noexcept { teller().lock.lock(); }

LineRate::Hold::~Hold() { teller().lock.unlock(); }

}  // namespace framework
