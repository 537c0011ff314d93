// A body moved between descriptors through a pipe, never through the process's memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>

#include <string>

#include "network/body_pipe.hpp"

namespace {

using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// A body pipe takes bytes from a descriptor up to the count asked for, says when its slots are
// taken while the source holds more, gives its bytes out in order (read into memory, or moved
// into a socket as the socket takes them), and reports the source's end.
TEST(BodyPipe, FillsDrainsAndSaysWhenItIsFull) {
    using Fill = framework::BodyPipe::Fill;
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    int source[2];
    ASSERT_EQ(::pipe2(source, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(source[1], F_SETPIPE_SZ, 262144), 262144);
    ASSERT_EQ(::write(source[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    // A new pipe's 16 slots take 16 of the source's full pages, and no more.
    framework::BodyPipe pipe;
    ASSERT_TRUE(pipe.open(1000));
    std::size_t n = 0;
    error_code ec;
    EXPECT_EQ(pipe.fill(source[0], bytes.size(), n, ec), Fill::full);
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(pipe.size(), 65536u);
    std::string out(65536, '\0');
    ASSERT_TRUE(pipe.read(out.data(), 100));
    ASSERT_TRUE(pipe.read(out.data() + 100, out.size() - 100));
    EXPECT_EQ(out, bytes.substr(0, 65536));
    EXPECT_EQ(pipe.size(), 0u);
    EXPECT_FALSE(pipe.read(out.data(), 1));

    // Sized for the rest: up to the count asked for, then what the source holds, then its end.
    const std::size_t rest = bytes.size() - 65536;
    ASSERT_TRUE(pipe.open(rest));
    EXPECT_EQ(pipe.fill(source[0], 100000, n, ec), Fill::taken);
    EXPECT_EQ(n, 100000u);
    EXPECT_EQ(pipe.fill(source[0], rest, n, ec), Fill::taken);
    EXPECT_EQ(n, rest - 100000);
    EXPECT_EQ(pipe.fill(source[0], rest, n, ec), Fill::taken);
    EXPECT_EQ(n, 0u);
    ::close(source[1]);
    EXPECT_EQ(pipe.fill(source[0], rest, n, ec), Fill::ended);
    EXPECT_EQ(ec, net::error::eof);
    ::close(source[0]);

    // Out into a socket whose buffer takes less than the whole at once.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 16384;
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string got;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < rest && std::chrono::steady_clock::now() < deadline) {
        if (pipe.size() > 0 && pipe.drain(pair[0], n, ec)) {
            ASSERT_FALSE(ec) << ec.message();
        }
        const ssize_t size = ::recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT);
        if (size > 0) got.append(chunk, static_cast<std::size_t>(size));
    }
    EXPECT_EQ(pipe.size(), 0u);
    EXPECT_TRUE(got == bytes.substr(65536)) << got.size();
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
