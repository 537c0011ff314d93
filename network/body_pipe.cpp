#include "network/body_pipe.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace framework {
namespace {

using error_code = boost::system::error_code;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

BodyPipe& BodyPipe::operator=(BodyPipe&& other) noexcept {
    if (this != &other) {
        close();
        read_end_ = std::exchange(other.read_end_, -1);
        write_end_ = std::exchange(other.write_end_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool BodyPipe::open(std::size_t size) {
    close();
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_end_ = ends[0];
    write_end_ = ends[1];
    // A new pipe holds 64 KiB; the kernel rounds the size asked for up to a power of two pages.
    if (size > 65536 && ::fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(size, INT_MAX))) < 0) {
        close();
        return false;
    }
    return true;
}

void BodyPipe::close() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
    read_end_ = write_end_ = -1;
    size_ = 0;
}

BodyPipe::Fill BodyPipe::fill(int fd, std::size_t max, std::size_t& n, error_code& ec) {
    n = 0;
    ec = {};
    while (n < max) {
        const ssize_t got = ::splice(fd, nullptr, write_end_, nullptr, max - n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            n += static_cast<std::size_t>(got);
            size_ += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Either the socket holds nothing or the pipe has no slot left: the socket tells.
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) return Fill::full;
            return Fill::taken;
        }
        // The end or a failure: what was taken is reported first, and the next call ends.
        if (n > 0) return Fill::taken;
        ec = got == 0 ? error_code(net::error::eof) : last_error();
        return Fill::ended;
    }
    return Fill::taken;
}

bool BodyPipe::drain(int fd, std::size_t& n, error_code& ec) {
    n = 0;
    ec = {};
    while (size_ > 0) {
        const ssize_t put = ::splice(read_end_, nullptr, fd, nullptr, size_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (put > 0) {
            n += static_cast<std::size_t>(put);
            size_ -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return n > 0;
        // A pipe that ran dry before its count is a fault of ours, not of the peer.
        ec = put == 0 ? error_code(net::error::broken_pipe) : last_error();
        return true;
    }
    return true;
}

bool BodyPipe::read(void* out, std::size_t size) {
    auto* at = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t got = ::read(read_end_, at, std::min(size, size_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
        size_ -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace framework
