// A client that floods a proxy with requests it refuses: every refusal is logged at error
// level, which no threshold holds back, so the log must grow with time, not with the flood;
// and the flood must hide neither the lines of other kinds nor what it left out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/syslog.hpp"
#include "support/raw_answer.hpp"
#include "support/request_burst.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kBadMethod[] = "G(T / HTTP/1.1\r\nHost: front\r\n\r\n";
// A summary of lines left out: how many, like which line, and the span it counts.
const std::regex kBadMethodSummary("]: [0-9]+ lines like '[^']*: bad method' left out in the [0-9]+ s from "
                                   "[0-9]{2}:[0-9]{2}:[0-9]{2}\n");

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// One malformed request; true when the proxy ended the connection without an answer.
bool refused(uint16_t port) {
    RawClient client;
    if (!client.connect(port) || !client.send(kBadMethod)) return false;
    return client.read_until_close(10s).empty() && (client.closed() || client.failed());
}

TEST(LogFlood, FortyThousandRefusalsAddWellUnderAMegabyteToTheLog) {
    TempDir dir;
    const std::string log_path = dir.file("travine.log");
    const uint16_t port = testsupport::free_port();
    const json doc = {{"mav_root", "MAV"},
                      {"type", "PLAIN"},
                      {"pid_file", dir.file("travine.pid")},
                      {"log", {{"redirect", log_path}, {"level", "warning"}}},
                      {"proxy", {{"listen", "http://127.0.0.1:" + std::to_string(port)}, {"locations", json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port); })) << testsupport::read_file(log_path);

    // The first refusal is written whole.
    ASSERT_TRUE(refused(port));
    ASSERT_TRUE(wait_for([&] { return testsupport::read_file(log_path).find(": bad method\n") != std::string::npos; }))
        << testsupport::read_file(log_path);
    const long before = file_size(log_path);

    constexpr int kRequests = 40000;
    constexpr int kClients = 8;
    const auto deadline = Clock::now() + 150s;
    std::atomic<int> next{1};
    std::atomic<int> not_refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            while (next.fetch_add(1) < kRequests && Clock::now() < deadline) {
                if (!refused(port)) ++not_refused;
            }
        });
    }
    for (auto& client : clients) client.join();
    ASSERT_GE(next.load(), kRequests) << "the flood did not end within its time";
    EXPECT_EQ(not_refused.load(), 0);

    // A role that ends tells of what its last second left out.
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(30s));
    const std::string log = testsupport::read_file(log_path);
    const long added = static_cast<long>(log.size()) - before;
    // Unbounded, the flood adds some 4.6 MB; bounded, a few lines a second of each kind.
    EXPECT_LT(added, 1024 * 1024) << "of " << log.size() << " bytes";
    EXPECT_TRUE(std::regex_search(log, kBadMethodSummary))
        << log.substr(std::max<long>(0, static_cast<long>(log.size()) - 4000));
}

// Bad requests by the hundred, then a good one whose upstream refuses the connection: the
// client gets its 503 and the log its "Connection refused", which reads "%s: %s" like the
// flood's lines but is logged elsewhere; and what the flood left out is told of while the
// role runs on, with no further line.
TEST(LogFlood, AFloodOfBadRequestsHidesNeitherARefusedUpstreamNorItsOwnSummary) {
    TempDir dir;
    const std::string log_path = dir.file("travine.log");
    const uint16_t port = testsupport::free_port();
    const uint16_t refusing = testsupport::free_port();  // nothing listens there
    const json doc = {{"mav_root", "MAV"},
                      {"type", "PLAIN"},
                      {"pid_file", dir.file("travine.pid")},
                      {"log", {{"redirect", log_path}, {"level", "warning"}}},
                      {"proxy",
                       {{"listen", "http://127.0.0.1:" + std::to_string(port)},
                        {"locations", {{"*", "@down"}}},
                        {"@down", {{"http://127.0.0.1:" + std::to_string(refusing), json::object()}}}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port); })) << testsupport::read_file(log_path);

    // All at once, so that most fall within one second: each logs two lines at error level.
    constexpr std::size_t kBadRequests = 3 * framework::Syslog::kLineBudget / 2;
    const auto statuses = testsupport::request_burst(port, kBadRequests, kBadMethod, 60s);
    EXPECT_EQ(statuses, (std::map<int, std::size_t>{{0, kBadRequests}})) << testsupport::burst_text(statuses);
    const testsupport::RawAnswer answer(
        testsupport::raw_exchange(port, "GET /x HTTP/1.1\r\nHost: front\r\n\r\n"));
    EXPECT_EQ(answer.status, 503) << answer.head;

    EXPECT_TRUE(wait_for([&] { return testsupport::read_file(log_path).find(": Connection refused\n") != std::string::npos; }))
        << testsupport::read_file(log_path);
    EXPECT_TRUE(wait_for([&] { return std::regex_search(testsupport::read_file(log_path), kBadMethodSummary); }))
        << testsupport::read_file(log_path);
    EXPECT_TRUE(master.running());
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(30s));
}

}  // namespace
