/*
 * Tests framework::Syslog: the line format for a file, standard error, the system log and RFC 5424
 * datagrams over UDP; level names and thresholds; message cutting and control-byte escaping;
 * falling back to the system log when a file write fails; and lines written by several processes.
 * It also tests the per-kind rate bound, whose summaries are driven by a fake clock. Most tests
 * run inside in_logger_child, where system_lines() holds the (priority, message) pairs sent to the
 * system log. Other sinks are chosen by redirect with a file path, an empty string or a UDP
 * endpoint.
 */
#include "common/syslog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/logger_child.hpp"
#include "support/test_support.hpp"
#include "support/udp_receiver.hpp"

namespace {

using framework::Syslog;
using namespace std::chrono_literals;

using testsupport::in_logger_child;
using testsupport::system_lines;
using testsupport::UdpReceiver;

std::string host_name() {
    // gethostname gets 64 bytes of a zeroed 65-byte buffer, so the result stays NUL-terminated
    // even when cut.
    char name[65] = {};
    ::gethostname(name, 64);
    return name;
}

// getline drops each '\n', so text ending in a newline gives no empty last element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Escapes regex metacharacters of a literal.
std::string re(const std::string& literal) {
    // In the ECMAScript replace format, $& is the whole match, so each special character gets a
    // backslash in front of it: "a.b" becomes "a\.b".
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(literal, special, R"(\$&)");
}

// Passed to %d to check that an enum class argument is printed as its value: B gives 1.
enum class Ev { A, B };

TEST(Syslog, FileLinesHaveTheTraditionalFormat) {
    in_logger_child([] {
        testsupport::TempDir dir;
        const std::string path = dir.file("travine.log");
        Syslog::set_tag("router");
        Syslog::redirect(path);
        Syslog::set_log_level("notice");
        // Level 6 is above the notice threshold of 5, so this line is dropped.
        Syslog::log(6, "dropped %d", 1);
        Syslog::log(5, "kept %d %s", 7, "x");
        Syslog::log(4, "%u %ld %.1f %d", 3u, -5L, 1.5f, Ev::B);
        // The missing argument is printed as "(null)".
        Syslog::log(4, "%s");        // one conversion too many
        Syslog::log(4, "%s", "");   // empty message: nothing
        Syslog::log(3, "plain");

        // A file line is "Mmm dd hh:mm:ss host tag[pid]: message". The host name is escaped, since
        // it may contain dots.
        const std::string prefix = R"(^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )" +
                                   re(host_name()) + " router\\[" +
                                   std::to_string(::getpid()) + "\\]: ";
        // set_log_level itself writes "log level: notice". That line passes the new threshold, so
        // it is the first line of the file.
        const std::vector<std::string> want = {"log level: notice", "kept 7 x", "3 -5 1.5 1",
                                               "(null)", "plain"};
        const auto got = lines_of(testsupport::read_file(path));
        ASSERT_EQ(got.size(), want.size()) << testsupport::read_file(path);
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(std::regex_match(got[i], std::regex(prefix + re(want[i]) + "$")))
                << got[i];
        EXPECT_EQ(testsupport::read_file(path).back(), '\n');
    });
}

TEST(Syslog, LevelNamesSetTheThresholdAndReportTheCanonicalName) {
    struct Case {
        const char* name;
        int level;
        const char* reported;
    };
    // Names are matched without regard to case. "debug" and "debug1" are level 7 and "debugN" is
    // 6+N, so Debug3 is 9 and "all" is 11, reported as debug5. "error" is taken as warning.
    // Unknown names, the empty name and "debug55" fall back to 4.
    const Case cases[] = {
        {"DEBUG", 7, "debug"},  {"debug", 7, "debug"},   {"debug1", 7, "debug"},
        {"Debug3", 9, "debug3"}, {"all", 11, "debug5"},  {"error", 4, "warning"},
        {"warning", 4, "warning"}, {"notice", 5, "notice"}, {"info", 6, "info"},
        {"bogus", 4, "warning"}, {"", 4, "warning"},     {"debug55", 4, "warning"},
    };
    in_logger_child([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            system_lines().clear();
            Syslog::set_log_level(c.name);
            EXPECT_EQ(Syslog::get_log_level(), c.level);
            ASSERT_EQ(system_lines().size(), 1u);
            EXPECT_EQ(system_lines()[0].first, 4);
            // Each call writes exactly one line, at priority 4, with the canonical name.
            EXPECT_EQ(system_lines()[0].second, std::string("log level: ") + c.reported);
        }
    });
}

TEST(Syslog, SystemLogGetsAtMostDebugPriorityAndNoEmptyLines) {
    in_logger_child([] {
        Syslog::set_log_level("all");
        system_lines().clear();
        // Level 9 passes the "all" threshold but reaches the system log at 7, the lowest syslog
        // priority.
        Syslog::log(9, "deep %s", "trace");
        Syslog::log(3, "bad");
        Syslog::log(4, "%s", "");
        // The threshold set by "all" is 11, so level 12 is dropped. The empty message before it
        // writes nothing.
        Syslog::log(12, "above all");  // above the threshold
        const std::vector<std::pair<int, std::string>> want = {{7, "deep trace"}, {3, "bad"}};
        EXPECT_EQ(system_lines(), want);
    });
}

TEST(Syslog, LongMessagesAreCutTo16383BytesInEverySink) {
    in_logger_child([] {
        const std::string big(20000, 'a');
        const std::string cut(16383, 'a');
        Syslog::set_tag("t");

        Syslog::log(4, "%s", big.c_str());
        ASSERT_EQ(system_lines().size(), 1u);
        EXPECT_EQ(system_lines()[0].second, cut);

        testsupport::TempDir dir;
        Syslog::redirect(dir.file("big.log"));
        Syslog::log(4, "%s", big.c_str());
        const auto lines = lines_of(testsupport::read_file(dir.file("big.log")));
        ASSERT_EQ(lines.size(), 1u);
        const std::string tail = ": " + cut;
        EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
        // The byte in front of ": " is not an 'a', which shows that the file line has exactly
        // 16383 of them.
        EXPECT_NE(lines[0][lines[0].size() - tail.size() - 1], 'a');

        UdpReceiver udp;
        Syslog::redirect(udp.endpoint());
        Syslog::log(4, "%s", big.c_str());
        const std::string dgram = udp.receive();
        const std::string dtail = " - - " + cut;
        ASSERT_GT(dgram.size(), dtail.size());
        EXPECT_EQ(dgram.substr(dgram.size() - dtail.size()), dtail);
    });
}

// Text of peers, files and children reaches the log through the arguments; its control
// bytes must never split a line or forge one, whatever the sink.
TEST(Syslog, ControlBytesOfArgumentsAreEscapedInEverySink) {
    struct Case {
        std::function<void()> log;
        std::string message;  // as every sink must carry it
    };
    // Each \x01 becomes 4 bytes. 4095 escapes fill 16380 bytes, and the next would pass 16383, so
    // it is dropped whole rather than cut in half.
    std::string cut;  // a long run of escapes is cut before the escape that does not fit
    for (int i = 0; i < 4095; ++i) cut += "\\x01";
    const std::vector<Case> cases = {
        {[] { Syslog::log(4, "confgen: UPDATE: %s", "unit\nMar 05 14:07:09 gw1 travine[1]: forged"); },
         "confgen: UPDATE: unit\\nMar 05 14:07:09 gw1 travine[1]: forged"},
        {[] { Syslog::log(3, "%s: %s", "confgen", "bad unit\r\n"); }, "confgen: bad unit\\r\\n"},
        {[] { Syslog::log(4, "node %s", "\x1b[31mmav.a\t\x7f\x02"); },
         "node \\x1b[31mmav.a\\t\\x7f\\x02"},
        {[] { Syslog::log(4, "nul %c end", '\0'); }, "nul \\x00 end"},
        {[] { Syslog::log(4, "%s", "caf\xc3\xa9 \\n"); }, "caf\xc3\xa9 \\n"},  // kept as is
        {[] { Syslog::log(4, "%s", std::string(20000, '\x01').c_str()); }, cut},
    };
    const auto log_all = [&] {
        for (const Case& c : cases) c.log();
    };
    // What follows `marker` on each line of a file sink.
    const auto messages_of = [](const std::string& text, const std::string& marker) {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(text)) {
            const size_t at = line.find(marker);
            // A line without the marker is kept whole, so a split or forged line shows up as a
            // mismatch instead of vanishing.
            out.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
        }
        return out;
    };
    std::vector<std::string> want;
    for (const Case& c : cases) want.push_back(c.message);

    in_logger_child([&] {
        Syslog::set_tag("t");
        testsupport::TempDir dir;

        system_lines().clear();
        log_all();
        std::vector<std::string> got;
        for (const auto& [priority, message] : system_lines()) got.push_back(message);
        EXPECT_EQ(got, want) << "system log";

        Syslog::redirect(dir.file("app.log"));
        log_all();
        EXPECT_EQ(messages_of(testsupport::read_file(dir.file("app.log")), "]: "), want)
            << "file";

        const std::string err_path = dir.file("stderr");
        // Standard error is pointed at a file first, because Syslog::redirect("") sends the log to
        // standard error.
        ASSERT_TRUE(testsupport::redirect_standard_streams("", err_path));
        Syslog::redirect("");
        log_all();
        EXPECT_EQ(messages_of(testsupport::read_file(err_path), "]: "), want) << "stderr";

        UdpReceiver udp;
        Syslog::redirect(udp.endpoint());
        got.clear();
        for (const Case& c : cases) {
            c.log();
            const std::string d = udp.receive();
            const size_t at = d.find(" - - ");
            // The 5 skips the " - - " that ends the datagram header.
            got.push_back(at == std::string::npos ? d : d.substr(at + 5));
        }
        EXPECT_EQ(got, want) << "datagram";
    });
}

TEST(Syslog, DatagramsFollowRfc5424AndCarryTheSendersPid) {
    in_logger_child([] {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        UdpReceiver udp;
        Syslog::set_tag("router");
        Syslog::set_log_level("all");
        Syslog::redirect(udp.endpoint());
        const std::string stamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+00:00)";
        const std::string rest = " " + re(host_name()) + " router ";

        Syslog::log(3, "boom %d", 1);
        std::string d = udp.receive();
        // The priority is facility 1 (user) times 8 plus the level: level 3 gives 11. Level 9 is
        // capped at 7 and gives 15.
        EXPECT_TRUE(std::regex_match(
            d, std::regex("^<11>1 " + stamp + rest + std::to_string(::getpid()) + " - - boom 1$")))
            << d;
        Syslog::log(9, "fine");
        d = udp.receive();
        EXPECT_TRUE(std::regex_match(d, std::regex("^<15>1 " + stamp + rest +
                                                  std::to_string(::getpid()) + " - - fine$")))
            << d;

        // A forked child sends its own pid, not the text cached by its parent.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The forked child shares the parent's logger state, including any pid text cached before
        // the fork.
        if (child == 0) {
            Syslog::log(4, "from child");
            ::_exit(0);
        }
        d = udp.receive();
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(std::regex_match(d, std::regex("^<12>1 " + stamp + rest +
                                                  std::to_string(child) + " - - from child$")))
            << d;
    });
}

TEST(Syslog, DatagramTimeStampPutsAColonIntoTheZone) {
    struct Case {
        const char* tz;
        long time;
        const char* stamp;
    };
    // 1709644029 is 2024-03-05 13:07:09 UTC; each row its own second (the stamp is kept
    // per second).
    const Case cases[] = {
        {"UTC0", 1709644029, "2024-03-05T13:07:09+00:00"},
        {"CET-1", 1709644030, "2024-03-05T14:07:10+01:00"},
        {"XYZ+3:30", 1709644031, "2024-03-05T09:37:11-03:30"},
    };
    in_logger_child([&] {
        Syslog::set_tag("router");
        const std::string pid = std::to_string(::getpid());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.tz);
            ::setenv("TZ", c.tz, 1);
            ::tzset();
            EXPECT_EQ(Syslog::pack_rfc5424(4, c.time, "gw1", "hello"),
                      std::string("<12>1 ") + c.stamp + " gw1 router " + pid + " - - hello");
        }
        // An empty host name is written as "-".
        EXPECT_EQ(Syslog::pack_rfc5424(3, cases[2].time, "", "x"),
                  std::string("<11>1 ") + cases[2].stamp + " - router " + pid + " - - x");
        // Level 11 is capped at 7, giving priority 15. An empty message still yields the full
        // header.
        EXPECT_EQ(Syslog::pack_rfc5424(11, cases[2].time, "h", ""),
                  std::string("<15>1 ") + cases[2].stamp + " h router " + pid + " - - ");
    });
}

TEST(Syslog, FailedFileWriteSendsThatLineAndLaterOnesToTheSystemLog) {
    in_logger_child([] {
        // Every write to /dev/full fails with ENOSPC.
        Syslog::redirect("/dev/full");
        system_lines().clear();
        Syslog::log(4, "first");
        Syslog::log(4, "second");
        const std::vector<std::pair<int, std::string>> want = {{4, "first"}, {4, "second"}};
        EXPECT_EQ(system_lines(), want);
        // A new redirect brings a working file back.
        testsupport::TempDir dir;
        Syslog::redirect(dir.file("ok.log"));
        Syslog::log(4, "third");
        EXPECT_EQ(lines_of(testsupport::read_file(dir.file("ok.log"))).size(), 1u);
        // After the new redirect, the system log gets nothing more.
        EXPECT_EQ(system_lines().size(), 2u);
    });
}

TEST(Syslog, LinesOfSeveralProcessesStayWholeAndAreNeverDuplicated) {
    in_logger_child([] {
        testsupport::TempDir dir;
        const std::string path = dir.file("shared.log");
        Syslog::redirect(path);
        Syslog::log(4, "before fork");
        // A child that leaves at once must not write the parent's earlier line again.
        const pid_t quick = ::fork();
        ASSERT_GE(quick, 0);
        if (quick == 0) ::_exit(0);
        ::waitpid(quick, nullptr, 0);

        // At notice: lines at warning and above are bounded in rate.
        constexpr int kWriters = 4, kLines = 200, kWidth = 3000;
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const std::string body(kWidth, static_cast<char>('a' + w));
                // Each message is 2 + 3000 bytes of a single letter. It is logged at notice, below
                // the warning levels that the rate bound holds back, so all 800 lines must appear.
                for (int i = 0; i < kLines; ++i) Syslog::log(5, "%d %s", w, body.c_str());
                ::_exit(0);  // no flush needed: every line is already written
            }
            writers.push_back(pid);
        }
        for (const pid_t pid : writers) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const auto lines = lines_of(testsupport::read_file(path));
        ASSERT_EQ(lines.size(), 1u + kWriters * kLines);
        EXPECT_NE(lines[0].find("]: before fork"), std::string::npos);
        int per_writer[kWriters] = {};
        for (size_t i = 1; i < lines.size(); ++i) {
            const size_t at = lines[i].find("]: ");
            ASSERT_NE(at, std::string::npos) << "line " << i;
            const std::string msg = lines[i].substr(at + 3);
            // A line interleaved with another writer's would have the wrong length or a mixed
            // letter.
            ASSERT_EQ(msg.size(), 2u + kWidth) << "line " << i;
            const int w = msg[0] - '0';
            ASSERT_TRUE(w >= 0 && w < kWriters);
            EXPECT_EQ(msg.substr(2), std::string(kWidth, static_cast<char>('a' + w)));
            ++per_writer[w];
        }
        for (int w = 0; w < kWriters; ++w) EXPECT_EQ(per_writer[w], kLines);
    });
}

// The rate bound's clock, stepped by the tests (and read by the logger's own thread).
std::atomic<long> fake_second{1000};
long fake_clock() { return fake_second.load(); }

// In the child of a rate test: the fake clock from second 1000 (00:16:40 in UTC, the zone
// of a summary's time of day).
void start_fake_clock() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Every later rate check reads seconds from fake_clock instead of the real time.
    Syslog::clock_ = &fake_clock;
    fake_second = 1000;
}

// The format is passed by this one array wherever a test logs a bad method.
constexpr char kBadMethod[] = "%s: bad method";

TEST(Syslog, LinesOfOneKindPastTheBudgetAreCountedAndToldOfOnce) {
    in_logger_child([] {
        Syslog::set_log_level("info");
        start_fake_clock();
        system_lines().clear();
        const unsigned extra = 50;
        std::vector<std::pair<int, std::string>> want;
        // Only the first kLineBudget lines of this kind in second 1000 are written. The 50 past
        // the budget are counted instead.
        for (unsigned i = 0; i < Syslog::kLineBudget + extra; ++i) {
            const std::string name = "worker(" + std::to_string(i) + ")";
            Syslog::log(3, kBadMethod, name.c_str());
            if (i < Syslog::kLineBudget) want.emplace_back(3, name + ": bad method");
        }
        // Another kind, and finer levels, are not held back by the flood.
        Syslog::log(4, "%s: header limit exceeded", "worker(1)");
        want.emplace_back(4, "worker(1): header limit exceeded");
        // Level 6 lines are not bounded: all kLineBudget + 50 of them are written.
        for (unsigned i = 0; i < Syslog::kLineBudget + extra; ++i) Syslog::log(6, "info %u", i);
        for (unsigned i = 0; i < Syslog::kLineBudget + extra; ++i) want.emplace_back(6, "info " + std::to_string(i));
        // The next second: the summary, in the words of the last line written, then the line.
        fake_second = 1001;
        Syslog::log(3, kBadMethod, "worker(7)");
        want.emplace_back(3, "50 lines like 'worker(99): bad method' left out in the 1 s from 00:16:40");
        want.emplace_back(3, "worker(7): bad method");
        EXPECT_EQ(system_lines(), want);
    });
}

// A kind is the place that logs a line, not its text: the flood of a client's parse errors
// must not hide an upstream's refusal that reads "%s: %s" too.
TEST(Syslog, OneFormatLoggedAtTwoPlacesIsTwoKinds) {
    in_logger_child([] {
        Syslog::set_log_level("info");
        start_fake_clock();
        system_lines().clear();
        const unsigned extra = 50;
        std::vector<std::pair<int, std::string>> want;
        // Every parse error comes from this one lambda, so all of its lines count as one kind.
        const auto parse_error = [](const std::string& name) { Syslog::log(3, "%s: %s", name.c_str(), "bad method"); };
        for (unsigned i = 0; i < Syslog::kLineBudget + extra; ++i) {
            const std::string name = "worker(" + std::to_string(i) + ")";
            parse_error(name);
            if (i < Syslog::kLineBudget) want.emplace_back(3, name + ": bad method");
        }
        // This call has the same format text but is its own call site, so it is written although
        // the parse-error kind is past its budget.
        Syslog::log(3, "%s: %s", "client(1)", "Connection refused");
        want.emplace_back(3, "client(1): Connection refused");
        Syslog::log(4, "%s: on_response: %s", "client(2)", "boom");
        want.emplace_back(4, "client(2): on_response: boom");
        fake_second = 1001;
        // A level 6 line is enough to bring in the summary, which keeps priority 3.
        Syslog::log(6, "next second");
        want.emplace_back(3, "50 lines like 'worker(99): bad method' left out in the 1 s from 00:16:40");
        want.emplace_back(6, "next second");
        EXPECT_EQ(system_lines(), want);
    });
}

TEST(Syslog, AnEndedFloodIsToldOfByTheNextLineOrAtExit) {
    in_logger_child([] {
        testsupport::TempDir dir;
        const std::string path = dir.file("flood.log");
        Syslog::set_log_level("info");
        Syslog::redirect(path);
        start_fake_clock();
        // kLineBudget + 1 lines leave exactly one line out in second 1000.
        for (unsigned i = 0; i <= Syslog::kLineBudget; ++i)
            Syslog::log(4, "%s: header limit exceeded on a request of %u bytes", "worker(7)", i);
        // Five seconds later the line left out is told of before the next line of any kind
        // and level (by that line, or already by the logger's own thread).
        fake_second = 1005;
        Syslog::log(6, "later");
        // A process that ends tells of what its last second left out (through the exit
        // handler that the master's logger object registers).
        const Syslog logger("", 9);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0; i < Syslog::kLineBudget + 2; ++i) Syslog::log(3, kBadMethod, "worker(8)");
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        const auto got = testsupport::log_file_messages(path);
        // The count is kLineBudget kept lines, 1 summary and "later" from the parent, then
        // kLineBudget kept lines and 1 summary from the child: 2 * kLineBudget + 3.
        ASSERT_EQ(got.size(), 2 * Syslog::kLineBudget + 3) << testsupport::read_file(path);
        EXPECT_EQ(got[Syslog::kLineBudget],
                  "1 line like 'worker(7): header limit exceeded on a...' left out in the 1 s from 00:16:40");
        EXPECT_EQ(got[Syslog::kLineBudget + 1], "later");
        EXPECT_EQ(got[2 * Syslog::kLineBudget + 1], "worker(8): bad method");
        // The child logged in second 1005 (00:16:45) and had 2 lines past its budget.
        EXPECT_EQ(got.back(), "2 lines like 'worker(8): bad method' left out in the 1 s from 00:16:45");
    });
}

// A role that is killed never reaches its exit handler: what a second left out is told of
// once that second is over, with no further line, in a process and in the child it forks
// (whose own thread for it is made anew) alike.
TEST(Syslog, ASecondsSummaryComesWithoutAFurtherLine) {
    in_logger_child([] {
        testsupport::TempDir dir;
        const std::string path = dir.file("quiet.log");
        Syslog::set_log_level("warning");
        Syslog::redirect(path);
        start_fake_clock();
        const auto flood = [](const char* name) {
            for (unsigned i = 0; i <= Syslog::kLineBudget; ++i) Syslog::log(4, "%s: header limit exceeded", name);
        };
        const auto told = [&](const std::string& summary) {
            return testsupport::wait_for([&] { return testsupport::read_file(path).find(summary) != std::string::npos; });
        };
        // The parent's flood is in second 1000 and the child's in 1001. Each leaves out one line.
        const std::string parent_summary = "]: 1 line like 'worker(1): header limit exceeded' left out in the 1 s from 00:16:40\n";
        const std::string child_summary = "]: 1 line like 'worker(2): header limit exceeded' left out in the 1 s from 00:16:41\n";
        flood("worker(1)");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Its parent's line left out is the parent's to tell of.
            fake_second = 1001;
            flood("worker(2)");
            // The child logs nothing more. Its summary must be written by the logger's thread once
            // the clock passes 1001.
            fake_second = 1002;
            ::_exit(told(child_summary) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::read_file(path);

        // The parent's clock is still at 1000, so the parent must step it itself before its own
        // summary is due.
        fake_second = 1001;
        EXPECT_TRUE(told(parent_summary)) << testsupport::read_file(path);
        const std::string log = testsupport::read_file(path);
        // Exactly two summaries: the child must not also tell of the line its parent left out.
        EXPECT_EQ(testsupport::count_of(log, " left out "), 2u) << log;
    });
}

// Sockets and files the logger opened, from /proc/self/fd.
std::vector<int> open_descriptors(const std::function<bool(const std::string&)>& match) {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    // The descriptor of the open directory shows up in its own listing and is skipped.
    const int own = ::dirfd(d);
    for (dirent* e = ::readdir(d); e != nullptr; e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == own) continue;
        // readlink does not add a NUL, so the buffer is zeroed and at most size - 1 bytes are
        // read.
        char link[512] = {};
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(p.c_str(), link, sizeof(link) - 1) > 0 && match(link)) fds.push_back(fd);
    }
    ::closedir(d);
    return fds;
}

TEST(Syslog, LogFileAndSocketAreCloseOnExec) {
    in_logger_child([] {
        testsupport::TempDir dir;
        const std::string path = dir.file("exec.log");
        Syslog::redirect(path);
        Syslog::log(4, "x");
        const auto files = open_descriptors([&](const std::string& l) { return l == path; });
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(::fcntl(files[0], F_GETFD) & FD_CLOEXEC, 0);
        const auto sockets =
            open_descriptors([](const std::string& l) { return l.rfind("socket:", 0) == 0; });
        ASSERT_FALSE(sockets.empty());
        for (const int fd : sockets) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    });
}

// Run by the next test in a process started with 0-2 closed: the logger's start-up must
// have put /dev/null on them before making its socket.
TEST(Syslog, StartupProbe) {
    // The test is skipped unless run as the helper of
    // StandardDescriptorsAreOpenBeforeTheLogSocket.
    if (std::getenv("TRAVINE_SYSLOG_FD_PROBE") == nullptr) GTEST_SKIP() << "helper only";
    bool ok = true;
    // fcntl(F_GETFD) fails with -1 on a closed descriptor.
    for (int fd = 0; fd <= 2; ++fd) ok = ok && ::fcntl(fd, F_GETFD) != -1;
    const auto sockets =
        open_descriptors([](const std::string& l) { return l.rfind("socket:", 0) == 0; });
    ok = ok && !sockets.empty();
    // Had 0-2 still been closed when the socket was made, it would have taken one of those
    // numbers.
    for (const int fd : sockets) ok = ok && fd > 2;
    ::_exit(ok ? 0 : 3);
}

TEST(Syslog, StandardDescriptorsAreOpenBeforeTheLogSocket) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TRAVINE_SYSLOG_FD_PROBE", "1", 1);
        ::close(0);
        ::close(1);
        ::close(2);
        ::execl("/proc/self/exe", "test_common", "--gtest_filter=Syslog.StartupProbe",
                static_cast<char*>(nullptr));
        ::_exit(99);
    }
    int status = 0;
    // A probe that hangs is killed after 30 s and reaped, so no process is left behind.
    const bool ended = testsupport::wait_for(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
