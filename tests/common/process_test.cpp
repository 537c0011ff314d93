/*
 * Tests framework::Process: forking a child that runs an overridden main, reaping it through wait,
 * signalling it through kill, running its io context on several threads, and starting outside
 * programs with exec and run_program over pipes. Each test body runs in a forked child through
 * run_in_child, and child_ok judges that child's result, so signal sets, the syslog tag, the
 * environment and open descriptors changed by one test never reach another. The helpers reap and
 * read_all poll against deadlines, so a Process that hangs makes a test fail instead of blocking
 * it.
 */
#include "common/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/syslog.hpp"
#include "support/fork_child.hpp"
#include "support/test_support.hpp"

namespace {

using framework::Process;
using testsupport::child_ok;
using testsupport::run_in_child;
using Clock = std::chrono::steady_clock;

// Waits for the child of `p` with a deadline; true when it was reaped.
bool reap(Process& p, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    // wait(WNOHANG) returns at once, so wait_for can poll it until it reports the child reaped or
    // the deadline passes.
    return testsupport::wait_for([&] { return p.wait(WNOHANG); }, deadline);
}

// Reads from `fd` until the end of the data or the deadline.
std::string read_all(int fd, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    // One deadline covers all reads: each poll gets only the time still left, so a first read
    // after 2 s of a 10 s deadline leaves 8 s for the rest. Reading ends at end of file, which
    // needs every write end of the pipe to be closed, or on a poll or read error.
    std::string out;
    const auto end = Clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // poll with a negative timeout would wait forever, so a spent deadline must break here
        // instead of being passed on.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// result_type turns a wait status into the exit code or the signal number. For example, 99 << 8 is
// a normal exit with 99, and SIGSEGV | 0x80 carries the core-dump bit yet still yields signal 11.
TEST(ProcessResult, ExitCodeOrSignal) {
    const std::vector<std::pair<int, int>> cases = {
        {0, 0}, {99 << 8, 99}, {1 << 8, 1}, {SIGKILL, 9}, {SIGSEGV | 0x80, 11}, {SIGTERM, 15}};
    for (const auto& [status, code] : cases) {
        EXPECT_EQ(Process::result_type(status).get(), code) << status;
    }
}

// The kernel refuses a hard limit of open files above fs.nr_open (EPERM), so an unlimited
// hard limit is brought down to the value the soft one is raised to.
TEST(OpenFiles, RaisedLimitsStayWithinWhatTheKernelTakes) {
    const rlim_t inf = RLIM_INFINITY;
    struct Case {
        const char* what;
        rlimit now;
        rlim_t ceiling;
        rlimit want;
    };
    // A finite hard limit is always the target and the ceiling is ignored, as in {1024, 4096} with
    // ceiling 0 giving {4096, 4096}. An unlimited hard limit is changed only when a ceiling is
    // known and lies above the soft limit: {1024, inf} with ceiling 1048576 gives {1048576,
    // 1048576}. All other cases come back unchanged.
    const Case cases[] = {
        {"soft below a finite hard", {1024, 524288}, 1048576, {524288, 524288}},
        {"the ceiling unused for a finite hard", {1024, 4096}, 0, {4096, 4096}},
        {"already at the hard", {4096, 4096}, 1048576, {4096, 4096}},
        {"unlimited hard: both to the ceiling", {1024, inf}, 1048576, {1048576, 1048576}},
        {"unlimited hard, unknown ceiling", {1024, inf}, 0, {1024, inf}},
        {"unlimited hard, soft above the ceiling", {2000000, inf}, 1048576, {2000000, inf}},
        {"both unlimited", {inf, inf}, 1048576, {inf, inf}},
    };
    for (const Case& c : cases) {
        const rlimit got = framework::raised_file_limits(c.now, c.ceiling);
        EXPECT_EQ(got.rlim_cur, c.want.rlim_cur) << c.what;
        EXPECT_EQ(got.rlim_max, c.want.rlim_max) << c.what;
    }
}

// A Process whose main returns a fixed code, so the exit status of the child shows that main ran
// and how its value was passed on.
struct Returns : Process {
    int code;
    explicit Returns(int c, std::string_view n = "returns") : Process(n), code(c) {}
    int main() override { return code; }
};

// Before start, pid is -1 and running is 0. A second start while the child runs forks nothing.
// After the reap, running is back to 0 and status holds the raw wait status.
TEST(Process, StartRunsMainAndExitsWithItsCode) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        Returns p(7);
        CHILD_CHECK(p.pid == -1 && p.running == 0);
        CHILD_CHECK(p.start());
        CHILD_CHECK(p.running == 1 && p.pid > 0);
        CHILD_CHECK(!p.start());  // already running: nothing forked
        CHILD_CHECK(reap(p));
        CHILD_CHECK(p.running == 0);
        CHILD_CHECK(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 7);
        CHILD_CHECK(!p.wait(WNOHANG));  // nothing left to reap
        return 0;
    })));
}

// The checks inside main run in the forked child. Each failure returns its own code (2, 3 or 4) so
// the parent can tell which check failed.
TEST(Process, ChildTakesItsNameAsIdentAndThreadName) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        framework::Syslog::set_tag("master-tag");
        struct Named : Process {
            using Process::Process;
            int main() override {
                char comm[17] = {};
                ::prctl(PR_GET_NAME, comm, 0, 0, 0);
                // The kernel stores at most 16 bytes of a thread name, including the terminating
                // NUL, so "a-rather-long-name" comes back cut to its first 15 characters.
                if (std::string(comm) != "a-rather-long-n") return 2;  // the kernel keeps 15 bytes
                if (framework::Syslog::get_tag() != name) return 3;
                if (pid != ::getpid()) return 4;
                return 0;
            }
        } p("a-rather-long-name");
        CHILD_CHECK(p.start());
        CHILD_CHECK(reap(p));
        CHILD_CHECK(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
        // The child's new tag changed only the child, so the parent keeps its own.
        CHILD_CHECK(framework::Syslog::get_tag() == "master-tag");
        // An empty name falls back to the current syslog tag.
        Returns unnamed(0, "");
        CHILD_CHECK(unnamed.name == "master-tag");
        return 0;
    })));
}

// Each kind of throw must end the child with 99. The log is read after run_in_child returns, so
// all that was written is in the file by then.
TEST(Process, MainThatThrowsExitsWith99) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_TRUE(child_ok(run_in_child([&] {
        framework::Syslog::redirect(log);
        struct Throws : Process {
            bool standard;
            explicit Throws(bool s) : Process("thrower"), standard(s) {}
            int main() override {
                if (standard) throw std::runtime_error("boom here");
                throw 5;
            }
        };
        for (bool standard : {true, false}) {
            Throws p(standard);
            CHILD_CHECK(p.start());
            CHILD_CHECK(reap(p));
            CHILD_CHECK(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 99);
        }
        return 0;
    })));
    const std::string text = testsupport::read_file(log);
    // "thrower[" shows that the child logged under its own name, with a bracketed pid after it.
    EXPECT_NE(text.find("thrower[") , std::string::npos) << text;
    EXPECT_NE(text.find("main: boom here\n"), std::string::npos) << text;
    // An exception that is not a std::exception is logged with a fixed text instead of what().
    EXPECT_NE(text.find("main: unknown error\n"), std::string::npos) << text;
}

// A role's shape: SIGTERM in its set, main runs the loop until the stop.
struct Role : Process {
    Role() : Process("role") { add_signal(SIGTERM); }
    int main() override { return run(2) + 5; }
};

TEST(Process, OnlySigtermStopsARole) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        // As in the master: SIGINT and SIGHUP are caught by a set the role never waits on.
        framework::SigHandler master;
        master.add_signal(SIGINT);
        master.add_signal(SIGHUP);
        Role p;
        CHILD_CHECK(p.start());
        CHILD_CHECK(p.kill(SIGHUP));
        CHILD_CHECK(p.kill(SIGINT));
        // For 300 ms after SIGHUP and SIGINT, the role must not be reapable.
        CHILD_CHECK(!testsupport::wait_for([&] { return p.wait(WNOHANG); }, std::chrono::milliseconds(300)));
        CHILD_CHECK(p.running == 1);
        CHILD_CHECK(p.kill(SIGTERM));
        CHILD_CHECK(reap(p));
        CHILD_CHECK(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 5);
        return 0;
    })));
}

// Signal 0 ends nothing. On a process that never started, kill fails at once. On a running role it
// succeeds, takes at least 75 ms to return, and leaves the role running until SIGTERM.
TEST(Process, KillPausesAndStopsTheRole) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        Role never;
        auto t0 = Clock::now();
        CHILD_CHECK(!never.kill(0));
        CHILD_CHECK(Clock::now() - t0 < std::chrono::milliseconds(50));

        Role p;
        CHILD_CHECK(p.start());
        t0 = Clock::now();
        CHILD_CHECK(p.kill(0));
        CHILD_CHECK(Clock::now() - t0 >= std::chrono::milliseconds(75));
        CHILD_CHECK(!p.wait(WNOHANG) && p.running == 1);
        CHILD_CHECK(p.kill(SIGTERM));
        CHILD_CHECK(reap(p));
        CHILD_CHECK(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 5);
        return 0;
    })));
}

TEST(Process, RunThreadCounts) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_TRUE(child_ok(run_in_child([&] {
        framework::Syslog::redirect(log);
        Returns p(0, "runner");
        auto& io = p.get_io();
        // A count of -1 makes run return 0.
        CHILD_CHECK(p.run(-1) == 0);

        // One thread: the caller's.
        std::thread::id seen;
        // Nothing runs before run is called, so the id is written only by a thread of the run with
        // one thread.
        boost::asio::post(io, [&] { seen = std::this_thread::get_id(); });
        CHILD_CHECK(p.run(1) == 0);
        CHILD_CHECK(seen == std::this_thread::get_id());

        // Three threads, none of them the caller; a handler that throws ends only its
        // thread, the others go on with the work.
        io.restart();
        std::mutex m;
        std::set<std::thread::id> ids;
        std::atomic<int> done{0};
        std::atomic<int> arrived{0};
        for (int i = 0; i < 3; ++i) {
            boost::asio::post(io, [&] {
                {
                    std::lock_guard<std::mutex> lock(m);
                    ids.insert(std::this_thread::get_id());
                }
                ++arrived;
                // Hold every thread until all three have taken a handler.
                const auto end = Clock::now() + std::chrono::seconds(5);
                while (arrived < 3 && Clock::now() < end) std::this_thread::yield();
                ++done;
            });
        }
        // This handler is queued after the three blocking ones. Its exception is logged as
        // "runner: run: handler failed" and ends only the thread that ran it.
        boost::asio::post(io, [] { throw std::runtime_error("handler failed"); });
        for (int i = 0; i < 20; ++i) boost::asio::post(io, [&] { ++done; });
        CHILD_CHECK(p.run(3) == 0);
        CHILD_CHECK(ids.size() == 3 && ids.count(std::this_thread::get_id()) == 0);
        // The count is 3 from the barrier handlers plus 20 from the small ones, which the threads
        // still alive must finish.
        CHILD_CHECK(done == 23);

        // Zero: as many threads as the machine has.
        io.restart();
        ids.clear();
        const unsigned hw = std::thread::hardware_concurrency();
        // hardware_concurrency may report 0, and 4 threads are expected then. On a machine with 8
        // threads, 8 handlers each need their own thread.
        const unsigned expect = hw == 0 ? 4 : hw;
        arrived = 0;
        for (unsigned i = 0; i < expect; ++i) {
            boost::asio::post(io, [&] {
                {
                    std::lock_guard<std::mutex> lock(m);
                    ids.insert(std::this_thread::get_id());
                }
                ++arrived;
                const auto end = Clock::now() + std::chrono::seconds(5);
                while (arrived < static_cast<int>(expect) && Clock::now() < end) std::this_thread::yield();
            });
        }
        CHILD_CHECK(p.run(0) == 0);
        CHILD_CHECK(ids.size() == expect);
        return 0;
    })));
    EXPECT_NE(testsupport::read_file(log).find("runner: run: handler failed\n"), std::string::npos)
        << testsupport::read_file(log);
}

TEST(ProcessExec, CatRoundTripThroughPipes) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        Process p("cat");
        framework::Pipe in, out;
        // out receives the program's standard output and in feeds its standard input. Standard
        // error always goes to p.err.
        CHILD_CHECK(p.exec({"/bin/cat"}, {}, &out, &in));
        CHILD_CHECK(p.running == 1);
        CHILD_CHECK(in.write_end.write("hello\nworld\n", 12));
        // cat ends only at end of input, and only then closes its output, which is what lets
        // read_all stop.
        in.write_end.close();
        CHILD_CHECK(read_all(out.read_end.get_fd()) == "hello\nworld\n");
        CHILD_CHECK(reap(p));
        CHILD_CHECK(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
        char line[4097];
        // fgets returning 0 means nothing was read from the program's standard error.
        CHILD_CHECK(p.err.read_end.fgets(line, 4096) == 0);  // nothing on standard error
        return 0;
    })));
}

TEST(ProcessExec, MissingProgramGives99AndTheText) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        Process p("confgen");
        // exec reports success once the fork is done. A program that cannot be started shows up
        // only as exit status 99 and a line on p.err, without a trailing newline after fgets.
        CHILD_CHECK(p.exec({"/nonexistent/travine-prog", "arg"}, {}));
        CHILD_CHECK(reap(p));
        CHILD_CHECK(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 99);
        char line[4097];
        CHILD_CHECK(p.err.read_end.fgets(line, 4096) > 0);
        CHILD_CHECK(std::string(line) == "exec: /nonexistent/travine-prog: No such file or directory");
        // An empty argument list starts no child and returns false.
        CHILD_CHECK(!p.exec({}, {}));  // no program: nothing started
        return 0;
    })));
}

TEST(ProcessExec, ProgramGetsOnlyWhatIsGiven) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        framework::SigHandler ignore_pipe;  // SIGPIPE ignored in this process
        ::setenv("TRAVINE_LEAK", "1", 1);
        {
            Process p("env");
            framework::Pipe out;
            // With an empty environment, env prints nothing, although TRAVINE_LEAK is set in this
            // process.
            CHILD_CHECK(p.exec({"/usr/bin/env"}, {}, &out));
            CHILD_CHECK(read_all(out.read_end.get_fd()).empty());
            CHILD_CHECK(reap(p) && WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
        }
        {
            Process p("env");
            framework::Pipe out;
            CHILD_CHECK(p.exec({"/usr/bin/env"}, {"A=1", "B=two"}, &out));
            CHILD_CHECK(read_all(out.read_end.get_fd()) == "A=1\nB=two\n");
            CHILD_CHECK(reap(p));
        }
        {
            // Default SIGPIPE, nothing blocked, even though this process blocks SIGUSR1.
            framework::block_signal(SIGUSR1);
            Process p("grep");
            framework::Pipe out;
            // In /proc/self/status, SigBlk and SigIgn list the blocked and ignored signals. All
            // zeros means the exec'd program got a clean signal state, although this process
            // ignores SIGPIPE and blocks SIGUSR1.
            CHILD_CHECK(p.exec({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, {}, &out));
            const std::string text = read_all(out.read_end.get_fd());
            CHILD_CHECK(reap(p));
            if (text != "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") {
                // The text is printed to standard error before failing, so the wrong masks show up
                // in the test output.
                std::fprintf(stderr, "%s", text.c_str());
                return 1;
            }
        }
        return 0;
    })));
}

// Descriptors that are not close-on-exec (a socket of the event loop, a file opened
// without the flag) stay behind: the program has its three standard streams only.
TEST(ProcessExec, ProgramHasOnlyItsStandardStreams) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        // Both are opened without close-on-exec, and descriptor 200 is a further copy of the file.
        // None of them may reach ls.
        const int file = ::open("/dev/null", O_RDONLY);
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        CHILD_CHECK(file > 2 && sock > 2);
        CHILD_CHECK(::dup2(file, 200) == 200);
        Process p("ls");
        framework::Pipe out;
        CHILD_CHECK(p.exec({"/bin/ls", "-l", "/proc/self/fd"}, {}, &out));
        const std::string listing = read_all(out.read_end.get_fd());
        CHILD_CHECK(reap(p) && WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
        // Only descriptors 0, 1 and 2 may remain in the listing.
        if (testsupport::listed_descriptors(listing) != std::vector<int>{0, 1, 2}) {
            std::fprintf(stderr, "%s", listing.c_str());
            return 1;
        }
        return 0;
    })));
}

TEST(ProcessExec, ProgramsDoNotInheritEachOthersPipes) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        Process a("cat-a"), b("cat-b");
        // b is started while all four of a's pipe ends are still open here, so b would inherit
        // them if exec passed them on.
        framework::Pipe a_in, a_out, b_in, b_out;
        CHILD_CHECK(a.exec({"/bin/cat"}, {}, &a_out, &a_in));
        CHILD_CHECK(b.exec({"/bin/cat"}, {}, &b_out, &b_in));
        // Closing a's input must end a although b still runs: b holds none of a's ends.
        a_in.write_end.close();
        // If b held a's input write end, a would never see end of input: this read would spend its
        // 5 s and the reap would fail.
        CHILD_CHECK(read_all(a_out.read_end.get_fd(), std::chrono::seconds(5)).empty());
        CHILD_CHECK(reap(a, std::chrono::seconds(5)));
        CHILD_CHECK(b.running == 1 && !b.wait(WNOHANG));
        b_in.write_end.close();
        CHILD_CHECK(reap(b));
        return 0;
    })));
}

using Outcome = Process::Outcome;

// Outcome.ended is false when nothing could be started, so it is checked before status means
// anything.
bool exited_with(const Outcome& o, int code) {
    return o.ended && WIFEXITED(o.status) && WEXITSTATUS(o.status) == code;
}

TEST(ProcessRunProgram, FeedsTheInputAndCollectsStandardError) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        {
            Process p("head");
            // head reads only 5 bytes of the input and exits 0.
            const Outcome o = p.run_program({"/usr/bin/head", "-c", "5"}, {}, "hello", std::chrono::seconds(10));
            CHILD_CHECK(exited_with(o, 0) && !o.killed && p.running == 0);
        }
        {
            Process p("head");
            // Standard error from both commands is collected into o.error in the order written.
            const Outcome o = p.run_program({"/bin/sh", "-c", "/usr/bin/head -c 5 >&2; echo ' there' >&2"}, {},
                                            "hello", std::chrono::seconds(10));
            CHILD_CHECK(exited_with(o, 0) && o.error == "hello there\n");
        }
        {
            // More than a pipe holds both ways, standard error first: neither side may wait
            // for the other.
            const std::string input(1 << 20, 'i');
            Process p("both");
            const auto started = Clock::now();
            const Outcome o = p.run_program(
                {"/bin/sh", "-c", "/usr/bin/head -c 300000 /dev/zero >&2; /usr/bin/head -c 1048576 >/dev/null; exit 3"},
                {}, input, std::chrono::seconds(20));
            CHILD_CHECK(exited_with(o, 3) && !o.killed);
            CHILD_CHECK(o.error == std::string(300000, '\0'));
            CHILD_CHECK(Clock::now() - started < std::chrono::seconds(15));
        }
        {
            // Exits without reading a large input: the writing just ends.
            Process p("quits");
            // The unread megabyte must neither hang the run nor turn it into a kill.
            const Outcome o = p.run_program({"/bin/sh", "-c", "exit 5"}, {}, std::string(1 << 20, 'i'),
                                            std::chrono::seconds(10));
            CHILD_CHECK(exited_with(o, 5) && !o.killed);
        }
        {
            Process p("confgen");
            const Outcome o = p.run_program({"/nonexistent/travine-prog"}, {}, "x", std::chrono::seconds(10));
            // Unlike p.err read with fgets, o.error keeps the trailing newline.
            CHILD_CHECK(exited_with(o, 99) && o.error == "exec: /nonexistent/travine-prog: No such file or directory\n");
        }
        {
            Process p("nothing");
            // With no arguments nothing starts, so ended stays false.
            CHILD_CHECK(!p.run_program({}, {}, "x", std::chrono::seconds(10)).ended);
        }
        return 0;
    }, std::chrono::seconds(60))));
}

TEST(ProcessRunProgram, KillsAtTheDeadline) {
    struct Case {
        const char* what;
        std::vector<const char*> args;
    };
    // None of the three ends on its own within the deadline. The last one closes its standard
    // error, so end of file on that pipe must not be taken as the program's end.
    const std::vector<Case> cases = {
        {"reads to the end of its input", {"/bin/sh", "-c", "exec /bin/cat >/dev/null"}},
        {"sleeps", {"/bin/sleep", "30"}},
        {"closed its standard error", {"/bin/sh", "-c", "exec 2>&-; exec /bin/sleep 30"}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(child_ok(run_in_child([&] {
            Process p("slow");
            const auto started = Clock::now();
            const Outcome o = p.run_program(c.args, {}, "input\n", std::chrono::milliseconds(300));
            const auto took = Clock::now() - started;
            // At the deadline the program is killed with SIGKILL, reaped (running is 0) and marked
            // killed. The run takes at least the 300 ms deadline and well under 5 s.
            CHILD_CHECK(o.ended && o.killed && WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGKILL);
            CHILD_CHECK(took >= std::chrono::milliseconds(300) && took < std::chrono::seconds(5));
            CHILD_CHECK(p.running == 0);
            return 0;
        }))) << c.what;
    }
}

// The program's end ends the run, whoever else still holds its standard error.
TEST(ProcessRunProgram, EndsWhenTheProgramEnds) {
    EXPECT_TRUE(child_ok(run_in_child([] {
        {
            Process p("closes");
            // Standard error closes 0.3 s before the exit. The run must still wait for status 3
            // and keep "early\n".
            const Outcome o = p.run_program({"/bin/sh", "-c", "echo early >&2; exec 2>&-; /bin/sleep 0.3; exit 3"},
                                            {}, "", std::chrono::seconds(10));
            CHILD_CHECK(exited_with(o, 3) && !o.killed && o.error == "early\n");
        }
        {
            Process p("leaves");
            const auto started = Clock::now();
            // The background sleep inherits standard error and keeps it open for 30 s after sh
            // exits with 4. The run must end on the exit, well within 5 s.
            const Outcome o = p.run_program({"/bin/sh", "-c", "/bin/sleep 30 & echo $! >&2; exit 4"}, {}, "",
                                            std::chrono::seconds(20));
            // o.error holds the pid that sh printed: atoi of "1234\n" gives 1234. That sleep is
            // then killed so it does not outlive the test.
            const pid_t left = static_cast<pid_t>(std::atoi(o.error.c_str()));
            if (left > 0) ::kill(left, SIGKILL);
            CHILD_CHECK(exited_with(o, 4) && !o.killed && left > 0);
            CHILD_CHECK(Clock::now() - started < std::chrono::seconds(5));
        }
        return 0;
    })));
}

// Threads that allocate and log while another execs: the child between fork and execve
// must not wait for a lock some other thread held at the fork.
TEST(ProcessExec, FailingExecFromABusyProcessNeverHangs) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_TRUE(child_ok(run_in_child([&] {
        framework::Syslog::redirect(log);
        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        // Four threads allocate and log without pause, so locks inside the allocator and the
        // logger are often held at the moment of a fork.
        for (int i = 0; i < 4; ++i) {
            busy.emplace_back([&] {
                while (!stop) {
                    std::string s(1000, 'x');
                    framework::Syslog::log(framework::Syslog::kInfo, "busy %s", s.c_str() + 990);
                }
            });
        }
        bool all = true;
        for (int i = 0; i < 40 && all; ++i) {
            Process p("confgen");
            // Each of the 40 failing execs must reap within 5 s with status 99. The first failure
            // stops the loop.
            all = p.exec({"/nonexistent/travine-prog"}, {}) && reap(p, std::chrono::seconds(5)) &&
                  WIFEXITED(p.status) && WEXITSTATUS(p.status) == 99;
            // A child hung after the fork is killed and reaped here, so it does not outlive the
            // test.
            if (!all && p.running == 1) {
                ::kill(p.pid, SIGKILL);
                ::waitpid(p.pid, nullptr, 0);
            }
        }
        // The threads are stopped and joined before the check, because a check that returns early
        // would destroy joinable std::thread objects, and that calls std::terminate.
        stop = true;
        for (auto& t : busy) t.join();
        CHILD_CHECK(all);
        return 0;
    }, std::chrono::seconds(60))));
}

}  // namespace
