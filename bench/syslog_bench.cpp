// One log line: dropped by the threshold, written to a file sink (/dev/null) with clean
// arguments and with an argument that holds a line feed, and left out as one of a flood of
// warnings past their budget. The file path must not allocate; the counter "allocs/op"
// shows it.
#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "common/syslog.hpp"

namespace {

using framework::Syslog;

void to_dev_null() {
    static const bool done = [] {
        Syslog::set_tag("bench");
        Syslog::redirect("/dev/null");
        Syslog::set_log_level("notice");
        return true;
    }();
    (void)done;
}

void run_line(benchmark::State& state, int level, const char* peer_text) {
    to_dev_null();
    int i = 0;
    const uint64_t before = bench::allocations.load();
    for (auto _ : state) {
        Syslog::log(level, "%s: request %d from %s: %s", "proxy(12)", ++i, "10.0.0.1", peer_text);
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(bench::allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// Notices: finer than the levels whose rate is bounded, so every one is written.
void BM_LineDropped(benchmark::State& state) { run_line(state, 9, "GET /api/v1/items"); }
void BM_LineToFile(benchmark::State& state) { run_line(state, 5, "GET /api/v1/items"); }
void BM_LineToFileWithLineFeed(benchmark::State& state) {
    run_line(state, 5, "GET /api/v1/items\nMar 05 14:07:09 gw1 travine[1]: forged");
}
// Warnings of one kind: all but the budget of each second are counted, not written.
void BM_LineLeftOut(benchmark::State& state) { run_line(state, 4, "GET /api/v1/items"); }

BENCHMARK(BM_LineDropped);
BENCHMARK(BM_LineToFile);
BENCHMARK(BM_LineToFileWithLineFeed);
BENCHMARK(BM_LineLeftOut);

}  // namespace
