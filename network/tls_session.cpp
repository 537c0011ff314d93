#include "network/tls_session.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/syslog.hpp"

namespace framework {

static_assert(Transport<TlsSession>);

TlsSession::TlsSession(TcpSocket&& socket, const nlohmann::json& settings)
    : TlsContextHolder{TlsContextCache::shared().get(settings, false)},
      base_type(false, "worker", context_of(socket), std::move(socket.asio()),
                static_cast<ssl::context&>(*tls_context)),
      guard_(get_context()) {
    const auto cn = settings.find("cn");
    if (cn == settings.end()) return;
    const auto names = cn->get<std::vector<std::string>>();
    X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
    for (const auto& host : names) {
        // OpenSSL takes an empty name as no name at all: a list of such names would check
        // nothing and accept any certificate of the CA. Such settings are an error, and so
        // is a name OpenSSL refuses (one with a zero byte): no connection is served with them.
        if (host.empty())
            throw std::invalid_argument("ssl/server: an empty name in \"cn\" would match any certificate");
        if (X509_VERIFY_PARAM_add1_host(param, host.data(), host.size()) != 1) {
            ERR_clear_error();
            throw std::invalid_argument("ssl/server: a name in \"cn\" that no certificate can carry");
        }
    }
}

TlsSession::TlsSession(net::io_context& io, const nlohmann::json& settings)
    : TlsContextHolder{TlsContextCache::shared().get(settings, true)},
      base_type(true, "client", io, io, static_cast<ssl::context&>(*tls_context)),
      settings_(settings),
      guard_(io) {
}

void TlsSession::renew(bool next_request) {
    std::shared_ptr<TlsContext> context = tls_context;
    if (next_request && !context_new_) context = TlsContextCache::shared().get(settings_, true);
    if (next_request) context_new_ = false;
    // A stream that has carried nothing yet (a new client's) is as good as a new one.
    if (context == tls_context && phase_ == Phase::idle && !beast::get_lowest_layer(stream).is_open())
        return;
    stream = TlsStream(get_context(), static_cast<ssl::context&>(*context));
    tls_context = std::move(context);  // after the old stream, which used the old one
    phase_ = Phase::idle;
}

void TlsSession::accept() {
    if (Syslog::get_log_level() >= Syslog::kInfo) {
        const auto peer = beast::get_lowest_layer(stream).remote_endpoint();  // throws when gone
        if (Syslog::get_log_level() >= Syslog::kDebug)
            Syslog::log(Syslog::kDebug, "%s: connect from tls/%s", name, peer.address().to_string().c_str());
    }
    handshake({});
}

void TlsSession::handshake(error_code ec) {
    if (ec) {
        buffer.clear();
        on_connect(ec);
        shutdown(ec);
        return;
    }
    // The callback only logs; it runs inside operations of this session's own stream,
    // so it needs no reference of its own (one would keep the session alive for ever). A
    // connection that verifies no certificate never calls it.
    if (SSL_get_verify_mode(stream.native_handle()) != SSL_VERIFY_NONE)
        stream.set_verify_callback(
            [this](bool preverified, ssl::verify_context& ctx) {
                return on_verify_certificate(preverified, ctx);
            });
    phase_ = Phase::handshaking;
    // A peer that connects and never finishes its handshake must not hold the connection open.
    if (!is_client) start_guard(kHandshakeLimit);
    stream.async_handshake(is_client ? ssl::stream_base::client : ssl::stream_base::server,
                           net::bind_executor(strand, [self = hold(this)](error_code result) {
                               self->guard_.cancel();
                               if (self->guard_expired_) result = net::error::timed_out;
                               if (!result && self->phase_ == Phase::handshaking)
                                   self->phase_ = Phase::open;
                               // Every answer or request goes out in records of several writes:
                               // none may wait for the peer's acknowledgement of the last.
                               if (!result) self->set_no_delay();
                               self->on_connect_impl(result);
                           }));
}

void TlsSession::start_guard(std::chrono::seconds limit) {
    guard_expired_ = false;
    // On the loop's heap of timers: a guard is cancelled long before it runs out, and there
    // that costs neither a completion nor a system call. The generation tells a guard whose
    // handler was on its way when it was cancelled.
    guard_.start_on(limit, strand, weak_from_this(), [generation = ++guard_generation_](auto& session) {
        auto& self = static_cast<TlsSession&>(session);
        if (generation == self.guard_generation_) self.on_guard();
    });
}

void TlsSession::on_guard() {
    if (phase_ != Phase::handshaking && phase_ != Phase::closing) return;
    guard_expired_ = true;
    error_code ignored;
    beast::get_lowest_layer(stream).cancel(ignored);  // the pending handshake ends
}

bool TlsSession::on_verify_certificate(bool preverified, ssl::verify_context& ctx) {
    X509_STORE_CTX* store = ctx.native_handle();
    if (Syslog::get_log_level() >= Syslog::kDebug3) {
        if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
            char subject[256];
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
            Syslog::log(Syslog::kDebug3, "%s: %sverified: %s", name, preverified ? "" : "NOT ", subject);
        }
    }
    const int error = X509_STORE_CTX_get_error(store);
    if (error != X509_V_OK) Syslog::log(Syslog::kWarning, "%s: tls: %s", name, X509_verify_cert_error_string(error));
    return preverified;
}

void TlsSession::shutdown(error_code ec) {
    if (ec == ssl::error::stream_truncated) {
        if (Syslog::get_log_level() >= Syslog::kDebug) Syslog::log(Syslog::kDebug, "%s: %s", name, ec.message().c_str());
        on_shutdown(ec);
        return;
    }
    log_failure(ec);
    if (phase_ == Phase::closing || phase_ == Phase::closed) return;  // the close runs once
    if (phase_ != Phase::open) {
        // No TLS session was established: there is nothing to close politely.
        on_shutdown(ec);
        return;
    }
    phase_ = Phase::closing;
    error_code ignored;
    beast::get_lowest_layer(stream).cancel(ignored);
    // A peer that never answers our close_notify must not hold the connection open.
    start_guard(kCloseLimit);
    stream.async_shutdown(net::bind_executor(strand, [self = hold(this)](error_code result) {
        self->guard_.cancel();
        self->on_shutdown(result);
    }));
}

void TlsSession::on_shutdown(error_code) {
    phase_ = Phase::closed;
    // OpenSSL lets go of the descriptor before it is closed: a completion already queued
    // for this connection then ends as aborted instead of reading whatever the number
    // carries next.
    error_code ignored;
    stream.close(ignored);
    SSL_clear(stream.native_handle());
    on_closed();
}

}  // namespace framework
