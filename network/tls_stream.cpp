#include "network/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/ssl/error.hpp>

namespace framework {
namespace {

using error_code = boost::system::error_code;

// OpenSSL's error `code` in Asio's category; a failure that left no code is unexpected_result.
error_code ssl_error(unsigned long code) {
    if (code == 0) return ssl::error::unexpected_result;
    return error_code(static_cast<int>(code), net::error::get_ssl_category());
}

// OpenSSL's verify callback: the stream's own callback is the connection's application data.
int verify_callback_function(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* callback = ssl ? static_cast<TlsStream::verify_callback*>(SSL_get_app_data(ssl)) : nullptr;
    if (callback == nullptr || !*callback) return preverified;
    ssl::verify_context context(store);
    return (*callback)(preverified != 0, context) ? 1 : 0;
}

SSL* new_connection(ssl::context& context) {
    SSL* ssl = SSL_new(context.native_handle());
    if (ssl == nullptr) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw boost::system::system_error(ssl_error(code), "SSL_new");
    }
    // As Asio's stream sets them: a write reports each record written, a write tried again may
    // come from a buffer that moved, and idle record buffers are given back.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
    // A read takes what the socket holds at once, not a record header and then its body.
    SSL_set_read_ahead(ssl, 1);
    return ssl;
}

}  // namespace

TlsStream::TlsStream(net::io_context& io, ssl::context& context) : socket_(io), ssl_(new_connection(context)) {}

TlsStream::TlsStream(net::ip::tcp::socket&& socket, ssl::context& context)
    : socket_(std::move(socket)), ssl_(new_connection(context)) {}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      attached_(std::exchange(other.attached_, -1)),
      verify_(std::move(other.verify_)),
      no_delay_(std::exchange(other.no_delay_, false)) {
    ++other.generation_;
}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
    if (this != &other) {
        // Operations still on their way to this object belong to the connection it had.
        ++generation_;
        ++other.generation_;
        if (ssl_ != nullptr) SSL_free(ssl_);  // the BIO does not close the descriptor
        socket_ = std::move(other.socket_);  // closes the socket this stream had
        ssl_ = std::exchange(other.ssl_, nullptr);
        attached_ = std::exchange(other.attached_, -1);
        verify_ = std::move(other.verify_);  // the application data points at it still
        no_delay_ = std::exchange(other.no_delay_, false);
    }
    return *this;
}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);  // the BIO does not close the descriptor: the socket does
}

void TlsStream::set_verify_callback(verify_callback callback) {
    if (verify_)
        *verify_ = std::move(callback);
    else
        verify_ = std::make_unique<verify_callback>(std::move(callback));
    SSL_set_app_data(ssl_, verify_.get());
    SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), &verify_callback_function);
}

void TlsStream::close(error_code& ec) {
    ++generation_;
    if (ssl_ != nullptr && attached_ >= 0) {
        // Frees the socket BIO, which holds the descriptor's number but does not close it: a
        // call into OpenSSL after this cannot reach whatever the number is given to next.
        SSL_set_bio(ssl_, nullptr, nullptr);
        attached_ = -1;
    }
    ec = {};
    no_delay_ = false;
    if (socket_.is_open()) socket_.close(ec);
}

void TlsStream::attach(ssl::stream_base::handshake_type type, error_code& ec) {
    const int fd = socket_.native_handle();
    if (fd != attached_) {
        ERR_clear_error();
        if (SSL_set_fd(ssl_, fd) != 1) {
            ec = ssl_error(ERR_get_error());
            ERR_clear_error();
            return;
        }
        attached_ = fd;
    }
    if (type == ssl::stream_base::client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
}

TlsStream::Want TlsStream::attempt(Step step, void* data, std::size_t size, std::size_t& n, error_code& ec) {
    ERR_clear_error();
    errno = 0;
    int result = 0;
    switch (step) {
        case Step::handshake:
            result = SSL_do_handshake(ssl_);
            if (result == 1) return Want::nothing;
            break;
        case Step::read:
            if (size == 0) return Want::nothing;
            result = SSL_read_ex(ssl_, data, size, &n);
            if (result == 1) return Want::nothing;
            break;
        case Step::write:
            if (size == 0) return Want::nothing;
            result = SSL_write_ex(ssl_, data, size, &n);
            if (result == 1) return Want::nothing;
            break;
        case Step::shutdown:
            result = SSL_shutdown(ssl_);
            // 0: ours is out. The peer's is not waited for (TLS 1.2 lets the side that closes
            // first go without it): the connection is over once ours is out, and a wait for it
            // cost a read that found nothing, a re-arm of the socket in epoll, a turn of the loop
            // and the read of the peer's alert, for nothing the connection still needed.
            if (result == 1 || result == 0) return Want::nothing;
            break;
    }
    n = 0;
    return outcome(result, errno, ec);
}

TlsStream::Want TlsStream::outcome(int result, int saved_errno, error_code& ec) {
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Want::read;
        case SSL_ERROR_WANT_WRITE:
            return Want::write;
        case SSL_ERROR_ZERO_RETURN:
            ec = net::error::eof;  // the peer's close_notify
            break;
        case SSL_ERROR_SYSCALL:
            if (const unsigned long code = ERR_get_error())
                ec = ssl_error(code);
            else if (saved_errno != 0)
                ec = error_code(saved_errno, boost::system::system_category());
            else
                ec = ssl::error::stream_truncated;  // the connection ended without close_notify
            break;
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                ec = ssl::error::stream_truncated;
            else
                ec = ssl_error(ERR_get_error());
            break;
        default:
            ec = ssl_error(ERR_get_error());
            break;
    }
    ERR_clear_error();
    return Want::nothing;
}

}  // namespace framework
