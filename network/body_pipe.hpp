#pragma once
// A body of known length kept in a pipe instead of the process's memory: its bytes are moved
// from the socket they arrive on into the pipe and from the pipe into the socket they leave by
// with splice, so that a large body is never copied into the process and out again. The pipe
// keeps the pages the bytes arrived in, one slot for each piece, so bytes that arrive in many
// small pieces fill its slots before its size: `fill` then says so, and the owner reads what the
// pipe holds out into memory and goes on there. The kernel limits how large a pipe may grow
// (fs.pipe-max-size, 1 MiB by default); `open` fails beyond that.
#include <cstddef>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/system/error_code.hpp>

#include "network/namespaces.hpp"

namespace framework {

class BodyPipe {
public:
    enum class Fill {
        taken,  // `n` bytes taken (maybe 0): the socket holds no more now, or `max` were taken
        full,   // `n` bytes taken, and the pipe has no slot for what the socket holds still
        ended,  // the end of the stream or a failure, in `ec` (before any byte was taken)
    };

    BodyPipe() = default;
    BodyPipe(BodyPipe&& other) noexcept { *this = std::move(other); }
    BodyPipe& operator=(BodyPipe&& other) noexcept;
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;
    ~BodyPipe() { close(); }

    // A new pipe with room for `size` bytes: false when the system refuses a pipe of that
    // size (descriptors or pipe memory used up, a size above fs.pipe-max-size).
    bool open(std::size_t size);
    void close();
    bool is_open() const { return read_end_ >= 0; }
    // The bytes the pipe holds.
    std::size_t size() const { return size_; }

    // Moves up to `max` bytes that the socket `fd` holds now into the pipe, without waiting.
    Fill fill(int fd, std::size_t max, std::size_t& n, boost::system::error_code& ec);
    // Moves what the socket `fd` takes now of the pipe's bytes into it, without waiting: true
    // with the count `n` (all of them when n == size() before), or with a failure in `ec`; false
    // when the socket's buffer is full and took nothing.
    bool drain(int fd, std::size_t& n, boost::system::error_code& ec);
    // Reads the first `size` bytes the pipe holds into `out`: false when the pipe gave fewer.
    bool read(void* out, std::size_t size);
    // Reads every byte the pipe holds onto the end of `buffer` (a Beast dynamic buffer) and
    // closes the pipe: false when the pipe gave fewer.
    template <class DynamicBuffer>
    bool move_to(DynamicBuffer& buffer) {
        const std::size_t n = size_;
        for (const auto piece : beast::buffers_range(buffer.prepare(n)))
            if (!read(piece.data(), piece.size())) return false;
        buffer.commit(n);
        close();
        return true;
    }

private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::size_t size_ = 0;
};

}  // namespace framework
