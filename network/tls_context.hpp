#pragma once
// The TLS 1.2 contexts of the connections: TlsContext is an OpenSSL context built from a TLS
// settings object ("verify", "verify_depth", "pass", "cafile", "cert", "key", "ciphers"); a
// server's context picks the cipher suite by its own list's order. TlsContextCache shares one
// context per settings object among the connections of one thread and builds it anew when a
// file it was read from changes, so a renewed certificate needs no reload. Context failures
// are logged ("ssl/server: %s", "ssl/client: %s"), never thrown.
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

#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "common/file.hpp"
#include "common/file_watch.hpp"
#include "network/namespaces.hpp"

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
// the calling thread, see `library`). A connection sees its files as they are on disk: each
// library context's files are watched (common/file_watch: one read() a connection while nothing
// changed), and once a change is reported `get` checks them with stat() (identity, size, times),
// not by reading them, and builds a new context when one has changed, was removed or came
// back. Where no watch can be kept, the files are checked so at every connection. A build that
// failed is logged and serves only the connection that asked for it: the next connection tries
// again. Safe to call from any thread; the lock is held only to look up or replace an entry,
// never while files are read.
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
        Entry(nlohmann::json settings_, bool is_client_, std::vector<FileStamp> files_,
              std::shared_ptr<TlsContext> context_, std::uint64_t checked_)
            : settings(std::move(settings_)),
              is_client(is_client_),
              files(std::move(files_)),
              context(std::move(context_)),
              checked(checked_) {}

        nlohmann::json settings;
        bool is_client = false;
        std::vector<FileStamp> files;
        std::shared_ptr<TlsContext> context;
        // The watch's count of changes when the files were last found as the context read them.
        mutable std::atomic<std::uint64_t> checked;
    };
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    using Entries = std::unordered_map<std::size_t, std::shared_ptr<const Entry>>;  // by content hash
    // The contexts of one library context, and the watch on the files they were read from.
    struct Library {
        Entries entries;
        std::mutex watch_mutex;  // one thread uses a library context; this only guards the rare sharing
        FileWatch watch;
        std::atomic<std::uint64_t> changes{0};  // changes the watch has reported
    };
    // Reads the watch of `state`: the count of changes it has reported, kNever when it cannot
    // tell (the files must be looked at).
    static std::uint64_t watch_count(Library& state);
    // Watches the files of `files` from now on; the count of changes, kNever when the watch
    // cannot keep them.
    static std::uint64_t watch(Library& state, const std::vector<FileStamp>& files);

    // The files a context of `settings` reads: its "cafile", "cert" and "key", the system's CA file
    // and directories.
    static std::vector<FileStamp> files_of(const nlohmann::json& settings);
    // Takes each file's stamp (stat) now.
    static void stamp(std::vector<FileStamp>& files);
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
    std::unordered_map<OSSL_LIB_CTX*, Library> entries_;  // by library context
};

}  // namespace framework
