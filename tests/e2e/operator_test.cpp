// What an operator meets with the real program: the exit code of a start in which no role
// runs, where the lines of a load go under -l, a reload with one mistake, the warnings for
// mistakes that change nothing, and messages that say what is wrong.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_registry.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::count_of;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

json base_doc(const TempDir& dir) {
    return {{"type", "NOT-ZEB"}, {"mav_root", "/mav"}, {"pid_file", dir.file("travine.pid")}};
}

json proxy_section(uint16_t port) {
    return {{"listen", "http://127.0.0.1:" + std::to_string(port)},
            {"locations", {{"/*", "@app"}}},
            {"@app", {{"http://127.0.0.1:1", {{"weight", 2}}}}}};
}

// RFC 5424 datagrams of the master and its roles, read on a loopback UDP socket: the priority
// at the head of each tells the level of the line.
class DatagramLog {
public:
    DatagramLog() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t size = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
    }
    ~DatagramLog() { ::close(fd_); }

    std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
    // Every datagram so far, each followed by a line feed.
    const std::string& text() {
        char buffer[65536];
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
        }
        return text_;
    }
    // A datagram at `level` whose message holds `part`.
    bool has(int level, const std::string& part) {
        const std::string head = "<" + std::to_string(8 + level) + ">1 ";
        const std::string& all = text();
        for (std::size_t from = 0; from < all.size();) {
            const auto end = all.find('\n', from);
            const std::string line = all.substr(from, end - from);
            if (line.rfind(head, 0) == 0 && line.find(part) != std::string::npos) return true;
            if (end == std::string::npos) break;
            from = end + 1;
        }
        return false;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string text_;
};

// A start in which no role could start fails: exit 1, with each section's reason logged.
TEST(OperatorStart, NoRoleStartingExitsOne) {
    const struct {
        const char* what;
        json proxy;  // null: no proxy section
        const char* logged;
    } cases[] = {
        {"weight as a string",
         {{"listen", "http://127.0.0.1:1"}, {"@app", {{"http://127.0.0.1:2", {{"weight", "2"}}}}}},
         R"(config: proxy: in "proxy", key "@app"/"http://127.0.0.1:2"/"weight")"},
        {"listen without a scheme", {{"listen", "127.0.0.1:18190"}},
         R"(config: proxy: listen: the scheme is missing in "127.0.0.1:18190")"},
        {"no section at all", nullptr, "config: proxy: is off"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        json doc = base_doc(dir);
        if (!c.proxy.is_null()) doc["proxy"] = c.proxy;
        const std::string log = dir.file("travine.log");
        const auto run = testsupport::run_travine({"-c", dir.write("t.json", doc.dump()), "-l", log});
        const std::string text = testsupport::read_file(log);
        EXPECT_EQ(run.exit_code, 1) << c.what << "\n" << text;
        EXPECT_NE(text.find("can not start process(es)"), std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.what << "\n" << text;
    }
}

// -l holds for every line of a load, at the start and at a reload, although the document
// sends its log to standard error.
TEST(OperatorLog, EveryLineOfALoadGoesWhereTheCommandLineSays) {
    TempDir dir;
    const uint16_t port = testsupport::free_port();
    json doc = base_doc(dir);
    doc["log"] = {{"redirect", ""}, {"level", "info"}};
    doc["proxy"] = proxy_section(port);
    const std::string log = dir.file("travine.log");
    const std::string config = dir.write("t.json", doc.dump());
    TravineProcess master({"-c", config, "-l", log});
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port); })) << testsupport::read_file(log);
    EXPECT_NE(testsupport::read_file(log).find("config: router: is off"), std::string::npos);

    master.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return count_of(testsupport::read_file(log), "config: router: is off") == 2; }))
        << testsupport::read_file(log);
    EXPECT_EQ(master.err().find("log level"), std::string::npos) << master.err();
    EXPECT_EQ(master.err().find("config:"), std::string::npos) << master.err();
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait());
}

// A reload whose running section fails is refused whole: the role keeps serving with what it
// has, and the section's failure is an error. At the start such a section leaves only its
// role off.
TEST(OperatorReload, AFailingRunningSectionKeepsEveryRole) {
    const struct {
        const char* what;
        const char* key;
        json value;
    } mistakes[] = {
        {"weight as a string", "/proxy-b/@app/http:~1~1127.0.0.1:1/weight", "2"},
        {"listen without a scheme", "/proxy-b/listen", "127.0.0.1:18190"},
    };
    for (const auto& m : mistakes) {
        TempDir dir;
        DatagramLog datagrams;
        const uint16_t port = testsupport::free_port();
        json doc = base_doc(dir);
        doc["proxy-b"] = proxy_section(port);
        json broken = doc;
        broken[json::json_pointer(m.key)] = m.value;
        // A second proxy that fails from the start: only it is off.
        doc["proxy-a"] = broken["proxy-b"];
        const std::string config = dir.write("t.json", doc.dump());
        TravineProcess master({"-c", config, "-l", datagrams.url()});
        const pid_t proxy = testsupport::wait_for_role(master.pid(), "proxy-b");
        ASSERT_GT(proxy, 0) << m.what << datagrams.text();
        ASSERT_EQ(testsupport::children_of(master.pid()).size(), 1u) << m.what << datagrams.text();
        EXPECT_TRUE(datagrams.has(4, "config: proxy: in \"proxy-a\"")) << m.what << datagrams.text();

        dir.write("t.json", broken.dump());
        master.signal(SIGHUP);
        ASSERT_TRUE(wait_for([&] { return datagrams.has(3, "config: not loaded: a running section fails (proxy-b)"); }))
            << m.what << datagrams.text();
        EXPECT_TRUE(datagrams.has(3, "config: proxy: in \"proxy-b\"")) << m.what << datagrams.text();
        EXPECT_EQ(datagrams.text().find("* process("), std::string::npos) << m.what;
        EXPECT_EQ(testsupport::child_named(master.pid(), "proxy-b"), proxy) << m.what;
        EXPECT_TRUE(testsupport::port_open(port)) << m.what;
        master.signal(SIGTERM);
        ASSERT_TRUE(master.wait());
    }
}

// Mistakes that change nothing get one warning each, naming the section and the key.
TEST(OperatorWarnings, MistakesThatChangeNothingAreNamed) {
    TempDir dir;
    DatagramLog datagrams;
    const uint16_t port = testsupport::free_port();
    json doc = base_doc(dir);
    doc["routr"] = json::object();
    doc["proxy"] = {{"listen", "http://127.0.0.1:" + std::to_string(port)},
                    {"locatons", {{"/x", "@app"}}},
                    {"locations", {{"/*", "@app"}, {"/api/*", "@app"}, {"/b/*", "@nope"}}},
                    {"@app", {{"rate", "5/s"}, {"http://127.0.0.1:1", {{"weigth", 2}}}}}};
    TravineProcess master({"-c", dir.write("t.json", doc.dump()), "-l", datagrams.url()});
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port); })) << datagrams.text();
    const char* warnings[] = {
        R"(config: unknown key "routr" at the top level)",
        R"(config: proxy: unknown key "locatons")",
        R"(config: proxy: unknown key "weigth" in "@app"/"http://127.0.0.1:1")",
        R"(config: proxy: location "/b/*" names upstream "@nope", which the section does not have)",
        R"(config: proxy: location "/api/*" is never reached: "/*" comes before it)",
        R"(config: proxy: "@app": "rate" "5/s" does not parse)",
    };
    for (const char* w : warnings) EXPECT_TRUE(datagrams.has(4, w)) << w << "\n" << datagrams.text();
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait());
}

// A listener that cannot bind names its address and port, and no library path.
TEST(OperatorMessages, BindFailureNamesTheAddress) {
    TempDir dir;
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // without SO_REUSEPORT
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof addr;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &size);
    const uint16_t port = ntohs(addr.sin_port);

    json doc = base_doc(dir);
    doc["proxy"] = proxy_section(port);
    const std::string log = dir.file("travine.log");
    TravineProcess master({"-c", dir.write("t.json", doc.dump()), "-l", log});
    const std::string expected = "main: bind: Address already in use (127.0.0.1:" + std::to_string(port) + ")";
    EXPECT_TRUE(wait_for([&] { return testsupport::read_file(log).find(expected) != std::string::npos; }))
        << testsupport::read_file(log);
    EXPECT_EQ(testsupport::read_file(log).find("/usr/include"), std::string::npos);
    master.signal(SIGTERM);
    EXPECT_TRUE(master.wait());
    ::close(taken);
}

// A certificate file that cannot be read is named once, when the role starts.
TEST(OperatorMessages, UnreadableCertificateFileIsNamedOnce) {
    TempDir dir;
    const uint16_t port = testsupport::free_port();
    json doc = base_doc(dir);
    doc["proxy"] = proxy_section(port);
    doc["proxy"]["listen"] = "https://127.0.0.1:" + std::to_string(port);
    const std::string cert = dir.file("missing-cert.pem");
    doc["ssl"] = {{"server", {{"cert", cert}, {"key", cert}, {"verify", false}}}};
    const std::string log = dir.file("travine.log");
    TravineProcess master({"-c", dir.write("t.json", doc.dump()), "-l", log});
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port); })) << testsupport::read_file(log);
    const std::string line = "ssl/server: the \"cert\" file '" + cert + "' cannot be read: No such file or directory";
    EXPECT_TRUE(wait_for([&] { return count_of(testsupport::read_file(log), line) == 1; }))
        << testsupport::read_file(log);
    // More handshakes say nothing more about the file.
    EXPECT_TRUE(testsupport::port_open(port));
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait());
    EXPECT_EQ(count_of(testsupport::read_file(log), line), 1u) << testsupport::read_file(log);
    EXPECT_EQ(count_of(testsupport::read_file(log), "ssl/server: the \"key\" file"), 1u);
}

// A proxy reads only the TLS settings it uses: one that never opens their files says nothing
// about those that cannot be read.
TEST(OperatorMessages, OnlyTheTlsSettingsAProxyUsesAreChecked) {
    const struct {
        const char* what;
        const char* listen;  // the schemes of the proxy's two legs
        const char* server;
        bool server_files;  // whether the "/ssl/server" files are named
        bool client_files;
    } cases[] = {
        {"plain on both legs", "http", "http", false, false},
        {"https listener", "https", "http", true, false},
        {"https server", "http", "https", false, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const uint16_t port = testsupport::free_port();
        json doc = base_doc(dir);
        const std::string missing = dir.file("missing.pem");
        doc["ssl"] = {{"server", {{"cert", missing}, {"key", missing}, {"verify", false}}},
                      {"client", {{"cert", missing}, {"key", missing}}}};
        doc["proxy"] = {{"listen", std::string(c.listen) + "://127.0.0.1:" + std::to_string(port)},
                        {"locations", {{"/*", "@app"}}},
                        {"@app", {{std::string(c.server) + "://127.0.0.1:1", json::object()}}}};
        const std::string log = dir.file("travine.log");
        TravineProcess master({"-c", dir.write("t.json", doc.dump()), "-l", log, "-L", "debug"});
        // The proxy reads its settings before it serves.
        const std::string serving = "listen: 127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(wait_for([&] { return count_of(testsupport::read_file(log), serving) > 0; }))
            << c.what << "\n" << testsupport::read_file(log);
        const std::string text = testsupport::read_file(log);
        EXPECT_EQ(text.find("ssl/server: the \"cert\" file") != std::string::npos, c.server_files) << c.what << "\n" << text;
        EXPECT_EQ(text.find("ssl/client: the \"cert\" file") != std::string::npos, c.client_files) << c.what << "\n" << text;
        master.signal(SIGTERM);
        ASSERT_TRUE(master.wait()) << c.what;
    }
}

// A registry role's first run has no stats file yet: that is not a warning.
TEST(OperatorMessages, FirstRegistryRunWithoutStatsFileIsNoWarning) {
    TempDir dir;
    testsupport::FakeRegistry pell([](const testsupport::RecordedRequest& r) -> testsupport::FakeReply {
        if (testsupport::is_subscription(r)) return {200, testsupport::subscription_answer("u-1", 42, 60s)};
        return {200, R"({"total": 0, "data": []})"};
    });
    json doc = base_doc(dir);
    const std::string stats = dir.file("stats.json");
    doc["registry"] = {{"url", pell.url()},
                       {"callback_url", "http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/n"},
                       {"stats", stats},
                       {"confgen", "/bin/true"}};
    const std::string log = dir.file("travine.log");
    TravineProcess master({"-c", dir.write("t.json", doc.dump()), "-l", log, "-L", "warning"});
    pell.start();
    ASSERT_TRUE(pell.wait_requests("GET", "/api/v1/deployment_units?", 1)) << testsupport::read_file(log);
    EXPECT_EQ(testsupport::read_file(log).find("not available"), std::string::npos) << testsupport::read_file(log);
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait());
}

}  // namespace
