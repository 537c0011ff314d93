// The tree that `cmake --install` leaves, as an operator gets it: the program, the examples and
// the systemd unit. The unit is read as systemd reads it (and checked by systemd-analyze where
// the machine has it), and the installed program runs the installed demo the way the unit
// starts, reloads and stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::HttpReply;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// The settings of a unit file: "Section/Key" to its value (a key given twice keeps the last).
using UnitSettings = std::map<std::string, std::string>;

UnitSettings read_unit(const std::string& text) {
    UnitSettings settings;
    std::istringstream lines(text);
    std::string line, section;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        settings[section + "/" + line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// `name` in a directory of PATH, or "" when it is in none.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs `program` to its end; its exit code with what it wrote, or -1 when it did not end in time.
testsupport::RunResult run(const std::string& program, std::vector<std::string> args,
                           std::chrono::milliseconds deadline = 120s) {
    TravineProcess p(std::move(args), {}, program);
    testsupport::RunResult r;
    if (p.wait(deadline)) r.exit_code = p.exit_code();
    r.out = p.out();
    r.err = p.err();
    return r;
}

// This build installed into a fresh prefix, once for the whole suite.
class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new TempDir;
        const auto installed = run(TRAVINE_CMAKE_COMMAND, {"--install", TRAVINE_BUILD_DIR, "--prefix", prefix_->path()});
        install_log_ = installed.out + installed.err;
        installed_ = installed.exit_code == 0;
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << install_log_; }

    static std::string at(const std::string& path) { return prefix_->path() + "/" + path; }
    static std::string unit_path() { return at("lib/systemd/system/travine.service"); }

    static TempDir* prefix_;
    static bool installed_;
    static std::string install_log_;
};

TempDir* Install::prefix_ = nullptr;
bool Install::installed_ = false;
std::string Install::install_log_;

// The unit runs the installed master in the foreground on one configuration file, reloads it
// with SIGHUP, stops it with SIGTERM to the master alone (which stops its roles) and starts it
// again when it fails.
TEST_F(Install, UnitRunsTheMasterInTheForeground) {
    const UnitSettings unit = read_unit(testsupport::read_file(unit_path()));
    ASSERT_FALSE(unit.empty()) << unit_path();

    const std::vector<std::string> start = words(unit.count("Service/ExecStart") ? unit.at("Service/ExecStart") : "");
    ASSERT_EQ(start.size(), 3u) << "ExecStart=" << unit.at("Service/ExecStart");
    EXPECT_EQ(fs::weakly_canonical(start[0]), fs::weakly_canonical(at("sbin/travine")));
    EXPECT_EQ(start[1], "-c");
    ASSERT_EQ(unit.count("Service/WorkingDirectory"), 1u);
    EXPECT_EQ(start[2], unit.at("Service/WorkingDirectory") + "/travine.json");

    const std::map<std::string, std::string> expected = {
        {"Service/Type", "exec"},
        {"Service/ExecReload", "/bin/kill -HUP $MAINPID"},
        {"Service/KillSignal", "SIGTERM"},
        {"Service/KillMode", "mixed"},
        {"Service/Restart", "on-failure"},
        {"Install/WantedBy", "multi-user.target"},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_EQ(unit.count(key), 1u) << key;
        EXPECT_EQ(unit.at(key), value) << key;
    }
}

// systemd's own reading: unknown keys, bad values and a program that is not there are reported.
TEST_F(Install, UnitPassesSystemdAnalyzeVerify) {
    const std::string analyze = find_program("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    const auto verified = run(analyze, {"verify", unit_path()}, 60s);
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    // Warnings leave the exit code 0; each names the unit.
    EXPECT_EQ((verified.out + verified.err).find("travine.service"), std::string::npos)
        << verified.out << verified.err;
}

// The examples land with the program, the stand-in confgen still executable.
TEST_F(Install, ExamplesAndReadmeAreInstalled) {
    const std::string examples = at("share/doc/travine/examples/");
    for (const auto* name : {"travine.json", "merger.json", "registry.json", "confgen.sh",
                             "mock_responces/si-leaf-components.json", "mock_responces/route-token.json",
                             "mock_responces/si-topology-info.json"})
        EXPECT_TRUE(testsupport::file_exists(examples + name)) << examples << name;
    EXPECT_TRUE(testsupport::file_exists(at("share/doc/travine/README.md")));
    struct stat info {};
    ASSERT_EQ(::stat((examples + "confgen.sh").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

// The README's way to run the demo under systemd: the installed examples copied into the
// configuration directory, the unit's command run there. Only the demo's ports and pid file
// move onto this machine's free ones. The proxy relays through the router, a SIGHUP (the
// unit's reload) brings the roles back, and SIGTERM (the unit's stop) ends the master with 0.
TEST_F(Install, InstalledProgramRunsTheInstalledDemo) {
    const UnitSettings unit = read_unit(testsupport::read_file(unit_path()));
    ASSERT_EQ(unit.count("Service/ExecStart"), 1u);
    ASSERT_EQ(unit.count("Service/WorkingDirectory"), 1u);
    const std::string unit_dir = unit.at("Service/WorkingDirectory");

    TempDir config_dir;
    const std::string examples = at("share/doc/travine/examples/");
    fs::copy(examples + "travine.json", config_dir.path());
    fs::copy(examples + "mock_responces", config_dir.file("mock_responces"), fs::copy_options::recursive);
    std::string demo = testsupport::read_file(config_dir.file("travine.json"));
    const uint16_t router = testsupport::free_port();
    const uint16_t proxy = testsupport::free_port();
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1:9053", "127.0.0.1:" + std::to_string(router)},
             {"127.0.0.1:9080", "127.0.0.1:" + std::to_string(proxy)},
             {"/tmp/travine-example.pid", config_dir.file("travine.pid")}}) {
        size_t moved = 0;
        for (auto at = demo.find(from); at != std::string::npos; at = demo.find(from, at + to.size())) {
            demo.replace(at, from.size(), to);
            ++moved;
        }
        ASSERT_GT(moved, 0u) << "the demo no longer has " << from;
    }
    config_dir.write("travine.json", demo);

    // The unit's command, its configuration directory moved to the test's.
    std::vector<std::string> start = words(unit.at("Service/ExecStart"));
    ASSERT_GE(start.size(), 1u);
    const std::string program = start[0];
    start.erase(start.begin());
    for (auto& word : start)
        if (word.rfind(unit_dir, 0) == 0) word = config_dir.path() + word.substr(unit_dir.size());
    TravineProcess master(start, config_dir.path(), program);

    const auto routed = [&] {
        const HttpReply reply =
            testsupport::http_exchange(proxy, "GET", "/some/path", {}, "vex_go_node: mav.zone1.node1\r\n");
        const json body = json::parse(reply.body, nullptr, false);
        return reply.status == 200 && !body.is_discarded() && body.value("cluster", "") == "@mav_zone1_node1";
    };
    const bool served = wait_for([&] { return !master.running() || routed(); }, 60s);
    // The master itself is the service's main process: its pid is the one in the pid file. A
    // master that went to the background (a unit with -D) is found there and killed at the end.
    pid_t in_pid_file = 0;
    wait_for([&] {
        return (in_pid_file = std::atoi(testsupport::read_file(config_dir.file("travine.pid")).c_str())) > 0;
    }, 10s);
    std::unique_ptr<testsupport::ProcessGuard> daemon;
    if (in_pid_file > 0 && in_pid_file != master.pid())
        daemon = std::make_unique<testsupport::ProcessGuard>(in_pid_file);
    ASSERT_TRUE(master.running()) << "the master left the foreground: " << master.err();
    ASSERT_TRUE(served) << master.out() << master.err();
    EXPECT_EQ(in_pid_file, master.pid());

    master.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return master.err().find("HUP received") != std::string::npos; }, 30s))
        << master.err();
    EXPECT_TRUE(wait_for(routed, 60s)) << master.err();
    EXPECT_TRUE(master.running());

    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(30s)) << master.err();
    EXPECT_EQ(master.exit_code(), 0) << master.err();
    EXPECT_FALSE(testsupport::file_exists(config_dir.file("travine.pid")));
}

}  // namespace
