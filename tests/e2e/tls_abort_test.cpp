// Downloads over HTTPS that their clients abort half-way, with socket buffers small enough for
// the proxy's writes to wait, while other clients download in full from the same listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/certs.hpp"
#include "support/raw_answer.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using testsupport::RawAnswer;
using testsupport::Script;
using testsupport::ScriptedPeer;
using testsupport::TempDir;
using testsupport::TravineProcess;
using testsupport::wait_for;
using namespace std::chrono_literals;

// Under the answer parser's 1 MiB body limit.
constexpr std::size_t kBody = 1000000;

const std::string kRequest = "GET /big HTTP/1.1\r\nHost: front\r\n\r\n";

// A TLS client with small socket buffers that reads the start of the answer and then resets
// the connection: the proxy is then writing the rest, and reading for the next request too.
// True when the download had begun.
bool abort_download(SSL_CTX* ctx, uint16_t port, std::size_t read_first) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Segments as small as on a real network: loopback's 64 KiB ones let the proxy's send
    // buffer grow until it holds the whole answer, and its writes would never wait.
    const int segment = 536;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    const timeval bound{10, 0};  // every blocking call below ends within it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool begun = false;
    SSL* ssl = nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (ssl = SSL_new(ctx)) &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) > 0) {
        std::size_t got = 0;
        char buf[4096];
        for (int n; got < read_first && (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
        begun = got >= read_first;
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    return begun;
}

TEST(TlsAbort, AbortedDownloadsLeaveOtherClientsServed) {
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const testsupport::Certs certs(dir.path());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b');
    ScriptedPeer upstream(Script().read_request().write(answer).close());
    const uint16_t port = testsupport::free_port();
    json doc = {{"mav_root", "MAV"},
                {"type", "PLAIN"},
                {"pid_file", dir.file("travine.pid")},
                {"log", {{"redirect", dir.file("travine.log")}, {"level", "info"}}}};
    doc["ssl"] = {{"server", certs.server_settings(false)}, {"client", certs.client_settings()}};
    doc["proxy"] = {{"listen", "https://127.0.0.1:" + std::to_string(port)},
                    {"locations", {{"*", "@big"}}},
                    {"@big", {{upstream.url(""), json::object()}}}};
    TravineProcess master({"-c", dir.write("travine.json", doc.dump())});
    const auto log = [&] { return testsupport::read_file(dir.file("travine.log")); };
    ASSERT_TRUE(wait_for([&] { return testsupport::port_open(port); }, 20s)) << log();

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    constexpr int kAborters = 4;
    constexpr int kAbortsEach = 6;
    constexpr int kDownloaders = 2;
    constexpr int kDownloadsEach = 3;
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::atomic<int> begun{0};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kAborters; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kAbortsEach && std::chrono::steady_clock::now() < until; ++i)
                if (abort_download(ctx, port, 16384u * static_cast<std::size_t>(1 + (t + i) % 4))) ++begun;
        });
    }
    const testsupport::PeerTls verified{"", "", certs.ca_cert, true};
    for (int t = 0; t < kDownloaders; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kDownloadsEach && std::chrono::steady_clock::now() < until; ++i) {
                const RawAnswer answer(testsupport::raw_exchange(port, kRequest, 10s, verified));
                if (answer.status == 200 && answer.body.size() == kBody) ++served;
            }
        });
    }
    for (auto& thread : clients) thread.join();
    SSL_CTX_free(ctx);

    EXPECT_GT(begun.load(), kAborters * kAbortsEach / 2) << log();
    EXPECT_EQ(served.load(), kDownloaders * kDownloadsEach) << log();
    // Once no connection is left, every aborted one has written its last line.
    json status;
    EXPECT_TRUE(wait_for([&] {
        const RawAnswer answer(testsupport::raw_exchange(
            port, "GET /proxy/status HTTP/1.1\r\nHost: front\r\n\r\n", 10s, verified));
        status = answer.doc();
        return status.is_object() && status.value("objects", -1) == 0;
    }, 20s)) << status.dump();
    const std::string text = log();
    EXPECT_EQ(text.find("Bad file descriptor"), std::string::npos) << text;
    master.signal(SIGTERM);
    ASSERT_TRUE(master.wait(20s));
    EXPECT_EQ(master.exit_code(), 0) << log();
}

}  // namespace
