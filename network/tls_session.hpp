#pragma once
// The TLS 1.2 transport: TlsContext is an OpenSSL context built from a TLS settings
// object ("verify", "verify_depth", "pass", "cafile", "cert", "key", "ciphers"; "cn" for
// server sessions); a server's context picks the cipher suite by its own list's order.
// TlsContextCache shares one context per settings object among the
// connections of one thread and builds it anew when a file it was read from changes;
// TlsSession is the session over a TLS stream on such a context. Context failures are
// logged ("ssl/server: %s", "ssl/client: %s"), never thrown. An accepted connection's
// handshake is bounded (kHandshakeLimit), and so is the closing handshake (kCloseLimit),
// which runs once.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/types.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/file.hpp"
#include "network/session.hpp"
#include "network/tls_stream.hpp"

namespace framework {

class TlsContext : public ssl::context {
public:
    // Reads the files named by the settings into a TLS 1.2 context of that side, made in
    // OpenSSL's library context `library` (nullptr: its default one). A failed step is logged
    // and ends the configuration there; the context keeps what the earlier steps set.
    TlsContext(const nlohmann::json& settings, bool is_client, OSSL_LIB_CTX* library = nullptr);

    // Every step succeeded: the context may serve further connections.
    bool complete() const { return complete_; }

private:
    bool complete_ = false;
};

// The contexts of the process, one per settings content, side and library context (that of
// the calling thread, see `library`). A connection sees its files as they are on disk: `get`
// checks them with stat() (identity, size, times), not by reading them, and builds a new
// context when one has changed, was removed or came back. A build that failed is logged and
// serves only the connection that asked for it: the next connection tries again. Safe to
// call from any thread; the lock is held only to look up or replace an entry, never while
// files are read.
class TlsContextCache {
public:
    // A file changed less than `settle` before it was looked at is not trusted by its stamp:
    // a second change within the file system's time granularity could go unseen. A context
    // read from such a "cafile", "cert" or "key" is read from a copy of its bytes and is
    // shared only while the file still holds those bytes (compared by digest at each
    // connection) until the file has settled; one read from such a system CA file or
    // directory serves only its own connection.
    explicit TlsContextCache(std::chrono::nanoseconds settle = std::chrono::seconds(2));

    // A context for the calling thread's library context.
    std::shared_ptr<TlsContext> get(const nlohmann::json& settings, bool is_client);

    // The OpenSSL library context of the calling thread: a thread's own, so that the loops
    // of a process share none of OpenSSL's locks. Every handshake takes the locks of its
    // library context thousands of times (decoding a certificate's key looks up each decoder
    // by name), and threads that take one lock in turn on two CPUs pass its cache line to and
    // fro at each take. The first thread takes OpenSSL's default one; a thread's context goes
    // back to a pool when the thread ends and serves the next new thread, so a process holds
    // no more of them than it ever ran such threads at once. nullptr stands for the default.
    static OSSL_LIB_CTX* library();

    // Tests that replace files at once use 0.
    void set_settle(std::chrono::nanoseconds settle) { settle_ns_ = settle.count(); }

    // The one every TLS session uses.
    static TlsContextCache& shared();

    // Contexts kept at most for one library context; more distinct settings than this start
    // that library context's entries afresh.
    static constexpr std::size_t kMaxEntries = 16;

private:
    using Digest = std::array<unsigned char, 32>;  // SHA-256
    struct FileStamp {
        std::string path;
        const char* key = nullptr;  // the settings key naming it; nullptr for the system's
        int error = 0;              // errno of a failed stat
        struct stat st {};
        // The digest of the bytes the context was read from, while the stamp is too new
        // to trust.
        std::optional<Digest> digest;
    };
    struct Entry {
        nlohmann::json settings;
        bool is_client = false;
        std::vector<FileStamp> files;
        std::shared_ptr<TlsContext> context;
    };
    using Entries = std::unordered_map<std::size_t, std::shared_ptr<const Entry>>;  // by content hash

    static std::vector<FileStamp> stamp(const nlohmann::json& settings);
    static bool unchanged(const std::vector<FileStamp>& files);
    static bool same_bytes(const std::vector<FileStamp>& files, OSSL_LIB_CTX* library);
    // Whether the file was changed less than `settle` before `now`: too young to trust.
    bool young(const FileStamp& file, std::chrono::nanoseconds now) const;
    // Whether no file is young.
    bool settled(const std::vector<FileStamp>& files, std::chrono::nanoseconds now) const;
    // Copies each "cafile", "cert" or "key" file too young to trust into memory, notes the
    // digest of its bytes in its stamp and names the copy in `copied` (the settings, copied),
    // for the context to read. False when a file cannot be copied (a system CA file or
    // directory, which OpenSSL reads itself; a file gone; no memfd or /proc): the context is
    // then read from the files and serves its own connection only.
    bool copy_young(std::vector<FileStamp>& files, std::chrono::nanoseconds now, OSSL_LIB_CTX* library,
                    const nlohmann::json& settings, nlohmann::json& copied, std::vector<File>& copies) const;

    std::atomic<std::int64_t> settle_ns_;
    std::mutex mutex_;
    std::unordered_map<OSSL_LIB_CTX*, Entries> entries_;  // by library context
};

// The context of a session's stream: a base of its own, so that it is there before the
// stream is made on it and is released only after the stream.
struct TlsContextHolder {
    std::shared_ptr<TlsContext> tls_context;
};

class TlsSession : private TlsContextHolder, public Session<TlsStream, net::ip::tcp::endpoint> {
public:
    using base_type = Session<TlsStream, net::ip::tcp::endpoint>;

    // The transport's word in log lines.
    static constexpr const char* kTransportName = "tls";
    static constexpr std::chrono::seconds kHandshakeLimit{15};
    static constexpr std::chrono::seconds kCloseLimit{3};

    // An accepted connection ("worker(n)"); throws the JSON library's type_error when
    // the settings or their "cn" list have the wrong type, and std::invalid_argument for a
    // "cn" name that would check nothing (an empty one) or that OpenSSL refuses.
    TlsSession(net::ip::tcp::socket&& socket, const nlohmann::json& settings);
    // An outgoing connection ("client(n)") on `io`; always verifies the server.
    TlsSession(net::io_context& io, const nlohmann::json& settings);
    ~TlsSession() override = default;

    void accept() override;
    void connect(const net::ip::tcp::endpoint& endpoint) override;
    // Ends the connection with a closing handshake (once); a peer that dropped the
    // connection without close_notify is closed at once.
    void shutdown(error_code ec) override;

    void handshake(error_code ec);
    void on_shutdown(error_code ec);
    // True while a closing handshake is under way: the stream cannot carry a new
    // connection until it has ended (`on_closed`).
    bool is_closing() const { return phase_ == Phase::closing; }
    // A client that connects again: a fresh stream (new socket, new OpenSSL connection
    // object) replaces the last one, which OpenSSL cannot always carry into a second
    // connection. For the first attempt of a further request (`next_request`) the context
    // is taken anew, so that its connection sees the files as they are now; a further
    // address of the same request keeps it. Only while no operation is pending on the
    // stream.
    void renew(bool next_request);
    // The stream takes a new connection once nothing of the last one is pending: not the
    // caller's `operations_pending` (its handshake, its write), nor the closing handshake.
    bool can_renew(bool operations_pending) const { return !operations_pending && !is_closing(); }
    // The answer (or the last write) is out: the connection ends through its closing handshake.
    void end_after_write(error_code ec) { shutdown(ec); }
    bool on_verify_certificate(bool preverified, ssl::verify_context& ctx);

    std::shared_ptr<TlsSession> shared_from_this() {
        return std::static_pointer_cast<TlsSession>(base_type::shared_from_this());
    }

protected:
    // The connection has ended and its socket is closed (at the end of `on_shutdown`,
    // on the strand); a client that connects again waits for it.
    virtual void on_closed() {}

private:
    enum class Phase { idle, handshaking, open, closing, closed };
    void on_guard();

    nlohmann::json settings_;   // client: what `renew` takes the context from
    bool context_new_ = true;  // client: the context was taken for the first request
    Phase phase_ = Phase::idle;
    bool guard_expired_ = false;
    net::steady_timer guard_;  // bounds the handshake of an accepted connection and the close
};

extern template class Session<TlsStream, net::ip::tcp::endpoint>;

}  // namespace framework
