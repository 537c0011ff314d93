/*
 * Exercises the command-line option parser and the application's daemon start. Parser tests
 * prepend a program name to a word list and pass the words with an option table that ends in an
 * all-null entry. They then read back, by long name through get_option, the text each option
 * stored. Daemon tests run in a forked child whose caller exits inside daemonize. The daemon
 * reports its directory, standard descriptors, session state and umask through a pipe, which the
 * parent reads until end of file or a deadline.
 */
#include "common/application.hpp"
#include "common/cmdline_options.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/syslog.hpp"
#include "support/fork_child.hpp"
#include "support/test_support.hpp"

namespace {

using framework::CmdLineOptions;

// The entry point's table.
std::vector<option> entry_table() {
    // Each entry pairs a long name with a short letter. 'L' and 'l' differ only in case, so level
    // and log stay apart. The all-null entry ends the table, as getopt_long requires.
    return {{"config", required_argument, nullptr, 'c'}, {"level", required_argument, nullptr, 'L'},
            {"log", required_argument, nullptr, 'l'},    {"daemon", no_argument, nullptr, 'D'},
            {"version", no_argument, nullptr, 'v'},      {"help", no_argument, nullptr, 'h'},
            {nullptr, 0, nullptr, 0}};
}

// Words and table come by value, so the char pointers and table.data() point into copies that live
// for the whole parse call.
bool parse_words(CmdLineOptions& opts, std::vector<std::string> words, std::vector<option> table) {
    // The program name fills argv[0], so an empty list gives argc 1 and no options.
    words.insert(words.begin(), "travine");
    std::vector<char*> argv;
    // data() yields writable pointers into the strings, and words is not changed afterwards, so
    // the pointers stay valid.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // argc counts the program name but not the terminating nullptr.
    return opts.parse(static_cast<int>(words.size()), argv.data(), table.data());
}

TEST(CmdLineOptions, ShortOptionString) {
    auto table = entry_table();
    // The expected text is a leading '-', then each short letter in table order with ':' after the
    // letters that take a required argument, then "--".
    EXPECT_EQ(CmdLineOptions::make_options_fmt(table.data()), "-c:L:l:Dvh--");

    int flag = 0;
    std::vector<option> other = {{"opt", optional_argument, &flag, 'o'},
                                 {"long-only", no_argument, nullptr, 0},
                                 {"req", required_argument, nullptr, 'r'},
                                 {nullptr, 0, nullptr, 0}};
    // The optional argument gives "o::", and the flag pointer does not hide its letter. The
    // long-only entry has val 0 and adds nothing, so the result is "-o::r:--".
    EXPECT_EQ(CmdLineOptions::make_options_fmt(other.data()), "-o::r:--");
}

// One row of the parse table: a label for the trace, the words after the program name, the
// expected parse result, and the text expected per long name.
struct ParseCase {
    const char* what;
    std::vector<std::string> words;
    bool ok;
    std::map<std::string, std::string> expect;  // name -> stored text ("<none>": absent)
};

TEST(CmdLineOptions, ParseTable) {
    // The rows show these rules: the first occurrence of an option wins; a positional word fails
    // the parse but keeps what was stored before it; "--" ends scanning; "--conf" is accepted as
    // an abbreviation of config; a flag given "=1" fails.
    const std::vector<ParseCase> cases = {
        {"empty line", {}, true, {{"config", "<none>"}}},
        {"first short wins", {"-c", "a", "-c", "b"}, true, {{"config", "a"}}},
        {"first long wins", {"--config=a", "--config=b"}, true, {{"config", "a"}}},
        {"long with separate word", {"--config", "x.json", "-D"}, true,
         {{"config", "x.json"}, {"daemon", "true"}}},
        {"glued short argument", {"-cfile", "-Ldebug"}, true, {{"config", "file"}, {"level", "debug"}}},
        {"flag stores true", {"-D", "-v"}, true, {{"daemon", "true"}, {"version", "true"}}},
        {"empty argument", {"--log="}, true, {{"log", ""}}},
        {"missing required at end", {"-c"}, false, {}},
        {"missing required long", {"--config"}, false, {}},
        {"positional word", {"-D", "file.json"}, false, {{"daemon", "true"}}},
        {"positional first", {"word"}, false, {}},
        {"unknown short", {"-x"}, false, {}},
        {"unknown long", {"--nope"}, false, {}},
        {"flag given an argument", {"--daemon=1"}, false, {}},
        {"words after -- ignored", {"-c", "a", "--", "stray", "-x"}, true, {{"config", "a"}}},
        {"stored before a fault stays", {"-c", "a", "-x", "-L", "info"}, false,
         {{"config", "a"}, {"level", "<none>"}}},
        {"abbreviated long", {"--conf=z"}, true, {{"config", "z"}}},
        {"short dash option", {"--", "-c", "a"}, true, {{"config", "<none>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh parser per row, so nothing stored by an earlier row can satisfy a later one.
        CmdLineOptions opts;
        EXPECT_EQ(parse_words(opts, c.words, entry_table()), c.ok);
        for (const auto& [name, text] : c.expect) {
            EXPECT_EQ(opts.get_option<std::string_view>(name, "<none>"), text) << name;
        }
    }
}

// Each call breaks one precondition (argc 0, null argv, null table), and each must return false.
TEST(CmdLineOptions, RefusesNullAndEmptyInput) {
    CmdLineOptions opts;
    auto table = entry_table();
    char word[] = "travine";
    char* argv[] = {word, nullptr};
    EXPECT_FALSE(opts.parse(0, argv, table.data()));
    EXPECT_FALSE(opts.parse(1, nullptr, table.data()));
    EXPECT_FALSE(opts.parse(1, argv, nullptr));
}

TEST(CmdLineOptions, ClearsFlagPointersAndRescans) {
    int flag = 0;
    std::vector<option> table = {{"daemon", no_argument, &flag, 'D'}, {nullptr, 0, nullptr, 0}};
    CmdLineOptions first;
    EXPECT_TRUE(parse_words(first, {"--daemon"}, table));
    EXPECT_TRUE(first.get_option<bool>("daemon", false));
    // Although the entry names &flag, the option is stored by name and flag stays 0.
    EXPECT_EQ(flag, 0);
    // A second parse starts from the first word again.
    CmdLineOptions second;
    // The short letter reaches the same entry as the long name.
    EXPECT_TRUE(parse_words(second, {"-D"}, table));
    EXPECT_TRUE(second.get_option<bool>("daemon", false));
}

TEST(CmdLineOptions, OptionalArgument) {
    std::vector<option> table = {{"opt", optional_argument, nullptr, 'o'}, {nullptr, 0, nullptr, 0}};
    CmdLineOptions without;
    EXPECT_TRUE(parse_words(without, {"--opt"}, table));
    // An optional argument that is left out stores empty text, not "absent".
    EXPECT_EQ(without.get_option<std::string_view>("opt", "<none>"), "");
    CmdLineOptions with;
    EXPECT_TRUE(parse_words(with, {"-ovalue"}, table));
    EXPECT_EQ(with.get_option<std::string_view>("opt", "<none>"), "value");
}

TEST(CmdLineOptions, BoolAndNameLookups) {
    // Empty text, "1" and "yes" read true. "false", "off" and "no" read false in any case. Other
    // words, such as "offf" or "n", read true.
    const std::vector<std::pair<std::string, bool>> texts = {
        {"true", true}, {"", true},      {"1", true},    {"yes", true}, {"false", false},
        {"OFF", false}, {"No", false},   {"fAlSe", false}, {"offf", true}, {"n", true}};
    for (const auto& [text, expect] : texts) {
        SCOPED_TRACE(text);
        CmdLineOptions opts;
        ASSERT_TRUE(parse_words(opts, {"--log=" + text}, entry_table()));
        // The default is !expect, so a pass cannot come from falling back to the default.
        EXPECT_EQ(opts.get_option<bool>("log", !expect), expect);
    }
    CmdLineOptions opts;
    ASSERT_TRUE(parse_words(opts, {"-c", "cfg.json"}, entry_table()));
    // Lookup ignores case: "CONFIG" and "Config" both find config.
    EXPECT_EQ(opts.get_option<std::string_view>("CONFIG", ""), "cfg.json");
    EXPECT_EQ(opts.get_option<std::string_view>("Config", ""), "cfg.json");
    // daemon was never given, so each call returns whatever default it passes.
    EXPECT_TRUE(opts.get_option<bool>("daemon", true));
    EXPECT_FALSE(opts.get_option<bool>("daemon", false));
    EXPECT_EQ(opts.get_option<std::string_view>("level", "dflt"), "dflt");
}

// Reads what the daemon reports through a pipe, until every writer has gone or the
// deadline passes.
std::string read_until_eof(int fd, int timeout_ms) {
    std::string out;
    // The deadline is fixed once, so the whole read, not each poll, is bounded by timeout_ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Each poll waits only for the time that is left. A timeout or an error ends the read with
        // what arrived so far.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // read returns 0 only after every write end is closed, which marks the end of the report.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads the target of /proc/self/fd/N. "<closed>" covers a failed or empty readlink.
std::string fd_target(int fd) {
    char buf[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<closed>");
}

// The caller of daemonize exits inside it, and run_in_child then kills the caller's process
// group. The daemon leaves that group with setsid, but on a busy machine not always before the
// kill: so the caller, at its exit, waits (up to 10 s) until its child has left the group or
// ended.
pid_t daemon_caller = 0;

// Registered with atexit, the hook is inherited by the forked daemon, so it checks the pid first.
// It polls every millisecond until the caller has no child, the child has been reaped, or the
// child sits in another process group.
void wait_for_the_daemon() {
    if (::getpid() != daemon_caller) return;  // the daemon's own exit
    testsupport::wait_for([] {
        // The first child listed is taken to be the daemon.
        const std::vector<pid_t> children = testsupport::children_of(daemon_caller);
        if (children.empty()) return true;
        const pid_t daemon = children.front();
        return ::waitpid(daemon, nullptr, WNOHANG) == daemon || ::getpgid(daemon) != ::getpgrp();
    }, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

void call_daemonize(framework::Application& app, const std::string& work_dir) {
    // The pid is stored before the hook is registered, so the hook can tell the caller apart from
    // its daemon.
    daemon_caller = ::getpid();
    std::atexit(wait_for_the_daemon);
    app.daemonize(work_dir);
}

void run_daemon_case(const std::string& work_dir, const std::string& expect_dir) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const auto status = testsupport::run_in_child([&] {
        ::close(report[0]);
        // The warning level keeps ordinary lines out of the file, so only a line that passes the
        // threshold can show up.
        framework::Syslog::redirect(log);
        framework::Syslog::set_log_level("warning");
        // Held in an optional so reset() can run the Application destructor by hand; the _exit
        // below skips destructors and atexit handlers.
        std::optional<framework::Application> app(std::in_place);
        call_daemonize(*app, work_dir);  // the child under test exits with 0 inside
        // The daemon: tell the test what it sees, then leave without any cleanup.
        char cwd[PATH_MAX] = {};
        // A failed getcwd reports "?", which can never equal the expected directory.
        const bool have_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;
        std::string text = std::string(have_cwd ? cwd : "?") + "\n";
        // Descriptors 0 to 2 must each point to /dev/null.
        for (int fd = 0; fd < 3; ++fd) text += fd_target(fd) + "\n";
        // getsid(0) equals getpid() only for a session leader.
        text += (::getsid(0) == ::getpid() ? "leader\n" : "member\n");
        // umask returns the previous mask; 022 is set only so the old value can be read. The
        // expected "umask 0" means daemonize cleared it.
        const mode_t old = ::umask(022);
        text += "umask " + std::to_string(old) + "\n";
        app.reset();  // a daemon's stop line passes the warning threshold
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
        // Never reached after _exit; it gives the lambda its int return type.
        return 0;
    });
    ::close(report[1]);
    // The status is the caller's exit, not the daemon's.
    ASSERT_TRUE(testsupport::child_ok(status)) << "the caller of daemonize must exit with 0";
    // The parent has closed its write end, so end of file arrives once the daemon exits. The 5 s
    // deadline covers a daemon that hangs.
    const std::string seen = read_until_eof(report[0], 5000);
    ::close(report[0]);
    // Worked example for work_dir "/tmp": "/tmp\n", three "/dev/null" lines, "leader", then "umask
    // 0".
    EXPECT_EQ(seen, expect_dir + "\n/dev/null\n/dev/null\n/dev/null\nleader\numask 0\n");
    // The stop line is there only because reset() destroyed the Application before _exit.
    EXPECT_NE(testsupport::read_file(log).find("successful stop\n"), std::string::npos);
}

// A plain run's stop line is missing at the warning level and present at debug, so it is logged
// below warning.
TEST(Application, StopLineOfAPlainRunIsDebug) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_TRUE(testsupport::child_ok(testsupport::run_in_child([&] {
        framework::Syslog::redirect(log);
        framework::Syslog::set_log_level("warning");
        { framework::Application app; }
        CHILD_CHECK(testsupport::read_file(log).find("successful stop") == std::string::npos);
        framework::Syslog::set_log_level("debug");
        { framework::Application app; }
        CHILD_CHECK(testsupport::read_file(log).find("successful stop\n") != std::string::npos);
        return 0;
    })));
}

// An empty work directory makes the daemon end up in "/".
TEST(Application, DaemonizeEmptyDirGoesToRoot) { run_daemon_case("", "/"); }

TEST(Application, DaemonizeIntoWorkDir) { run_daemon_case("/tmp", "/tmp"); }

// dup2 then close leaves stderr as the child's only copy of the write end, so end of file comes
// when the processes holding it exit.
TEST(Application, DaemonizeBadDirExitsWithMinusOne) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The daemon's failure is only visible through its standard error.
    const auto status = testsupport::run_in_child([&] {
        ::close(report[0]);
        ::dup2(report[1], 2);
        ::close(report[1]);
        framework::Application app;
        call_daemonize(app, "/nonexistent/travine-dir");
        return 0;
    });
    ::close(report[1]);
    // The caller still exits cleanly even though its daemon fails.
    ASSERT_TRUE(testsupport::child_ok(status));
    const std::string err = read_until_eof(report[0], 5000);
    ::close(report[0]);
    // The message ends with the system error text for a missing path.
    EXPECT_NE(err.find("unable to change directory: No such file or directory\n"), std::string::npos)
        << err;
}

}  // namespace
