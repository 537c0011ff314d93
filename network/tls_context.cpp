#include "network/tls_context.hpp"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/syslog.hpp"

namespace framework {
namespace {

// A certificate file without its chain gets one at every handshake: OpenSSL looks the
// issuers up in the trusted store (the system's CA directory included) and sends what it
// finds. The same look-up made once here gives the same chain for every handshake. True
// when the context now holds the chain it sends, so that no handshake looks into the store
// for it.
bool complete_chain(SSL_CTX* ctx) {
    X509* leaf = SSL_CTX_get0_certificate(ctx);
    STACK_OF(X509)* chain = nullptr;
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(ctx, &chain);
    SSL_CTX_get_extra_chain_certs_only(ctx, &extra);
    if (leaf == nullptr) return false;
    if (chain != nullptr || extra != nullptr) return true;  // sent as it is
    X509_STORE_CTX* store_ctx = X509_STORE_CTX_new();
    if (store_ctx == nullptr) return false;
    bool set = false;
    if (X509_STORE_CTX_init(store_ctx, SSL_CTX_get_cert_store(ctx), leaf, nullptr) == 1) {
        (void)X509_verify_cert(store_ctx);  // a partial chain is what a handshake would send
        if (STACK_OF(X509)* built = X509_STORE_CTX_get1_chain(store_ctx)) {
            X509_free(sk_X509_shift(built));  // the certificate itself
            // Refused (a certificate below the security level): left to the handshakes,
            // which refuse it the same way.
            set = SSL_CTX_set0_chain(ctx, built) == 1;
            if (!set) sk_X509_pop_free(built, X509_free);
        }
    }
    X509_STORE_CTX_free(store_ctx);
    ERR_clear_error();
    return set;
}

// A TLS 1.2 context of one side in `library`, as Asio makes one for its TLS 1.2 methods.
SSL_CTX* new_tls12_context(OSSL_LIB_CTX* library, bool is_client) {
    SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, is_client ? TLS_client_method() : TLS_server_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        throw std::runtime_error("error making a TLS context");
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    // A server picks the suite by its own list's order: a client that lists suites without
    // forward secrecy first must not get one when both sides have better.
    if (!is_client) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A client that ends its sending half with a FIN and no close_notify, having sent its whole
    // request, still reads the answer. Read as the end of its stream, not as a fatal truncation
    // (which would stop every later write): a request's length never depends on the end of the
    // stream, so a request cut short stays a request cut short. An answer a client reads to the
    // connection's end keeps the strict rule.
    if (!is_client) SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

// The library contexts free for a new thread (nullptr is OpenSSL's default one, taken
// first). Never destroyed, nor are the contexts it made: the TLS contexts built in them
// (kept in caches, held by live sessions) may outlive any thread, up to the process's exit.
struct LibraryPool {
    std::mutex mutex;
    std::vector<OSSL_LIB_CTX*> free{nullptr};
    std::vector<OSSL_LIB_CTX*> made;  // keeps them reachable for the leak checker
};

LibraryPool& library_pool() {
    static auto* pool = new LibraryPool;
    return *pool;
}

// A new library context with the providers the system's OpenSSL configuration names (the
// default provider when it names none, as for the default context); nullptr when none
// could be made, and the default one serves.
OSSL_LIB_CTX* new_library() {
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    if (library == nullptr) return nullptr;
    if (char* file = CONF_get1_default_config_file()) {
        (void)OSSL_LIB_CTX_load_config(library, file);  // a missing file leaves the defaults
        OPENSSL_free(file);
    }
    ERR_clear_error();
    return library;
}

// The calling thread's hold on a library context, given back when the thread ends.
struct ThreadLibrary {
    bool taken = false;
    OSSL_LIB_CTX* library = nullptr;
    ~ThreadLibrary() {
        if (!taken) return;
        LibraryPool& pool = library_pool();
        std::lock_guard lock(pool.mutex);
        pool.free.push_back(library);
    }
};

}  // namespace

OSSL_LIB_CTX* TlsContextCache::library() {
    thread_local ThreadLibrary mine;
    if (mine.taken) return mine.library;
    LibraryPool& pool = library_pool();
    {
        std::lock_guard lock(pool.mutex);
        if (!pool.free.empty()) {
            mine.library = pool.free.back();
            pool.free.pop_back();
            mine.taken = true;
            return mine.library;
        }
    }
    mine.library = new_library();  // made outside the lock: it reads the configuration
    mine.taken = true;
    if (mine.library != nullptr) {
        std::lock_guard lock(pool.mutex);
        pool.made.push_back(mine.library);
    }
    return mine.library;
}

TlsContext::TlsContext(const nlohmann::json& settings, bool is_client, OSSL_LIB_CTX* library)
    : ssl::context(new_tls12_context(library, is_client)) {
    // Every connection verifies its peer in full, as it would on a context of its own:
    // no session is kept or resumed, by the cache or by tickets.
    SSL_CTX_set_session_cache_mode(native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native_handle(), SSL_OP_NO_TICKET);
    try {
        const bool verify = is_client || settings.value("verify", true);
        if (is_client) {
            set_verify_mode(ssl::verify_peer);
        } else {
            set_verify_mode(verify ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                                   : ssl::verify_none);
            set_verify_depth(settings.value("verify_depth", 2));
        }
        set_default_verify_paths();
        set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3);
        set_password_callback(
            [pass = settings.value("pass", std::string())](std::size_t, password_purpose) {
                return pass;
            });
        const std::string cafile = settings.value("cafile", std::string());
        if (!cafile.empty()) load_verify_file(cafile);
        use_certificate_chain_file(settings.at("cert").get<std::string>());
        use_private_key_file(settings.at("key").get<std::string>(), ssl::context::pem);
        // A server that asks its clients for no certificate reads the trusted files only to
        // complete its own chain: once that is set, its store would keep them (the system's
        // bundle alone is about 1 MB in each context) for nothing.
        if (complete_chain(native_handle()) && !verify) {
            if (X509_STORE* empty = X509_STORE_new()) SSL_CTX_set_cert_store(native_handle(), empty);
        }
        const std::string ciphers = settings.value("ciphers", std::string());
        if (!ciphers.empty() && SSL_CTX_set_cipher_list(native_handle(), ciphers.c_str()) != 1)
            throw std::runtime_error("error setting the cipher list");
        complete_ = true;
    } catch (const std::exception& e) {
        Syslog::log(Syslog::kError, "ssl/%s: %s", is_client ? "client" : "server", e.what());
    }
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::chrono::nanoseconds since_epoch(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::nanoseconds realtime_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return since_epoch(now);
}

// The SHA-256 of `bytes`, computed in the caller's library context; nullopt when it fails.
std::optional<std::array<unsigned char, 32>> sha256(std::string_view bytes, OSSL_LIB_CTX* library) {
    std::array<unsigned char, 32> digest{};
    std::size_t size = 0;
    if (EVP_Q_digest(library, "SHA256", nullptr, bytes.data(), bytes.size(), digest.data(), &size) != 1 ||
        size != digest.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return digest;
}

// A memory file holding `bytes` and the path through which OpenSSL's file functions read it;
// an empty path when none could be made (no memfd, or no /proc to reach it by).
std::pair<File, std::string> memory_copy(std::string_view bytes) {
    File copy(::memfd_create("tls-file", MFD_CLOEXEC));
    if (!copy.is_open() || !copy.write(bytes.data(), bytes.size())) return {};
    std::string path = "/proc/self/fd/" + std::to_string(copy.get_fd());
    if (::access(path.c_str(), R_OK) != 0) return {};
    return {std::move(copy), std::move(path)};
}

}  // namespace

TlsContextCache::TlsContextCache(std::chrono::nanoseconds settle) : settle_ns_(settle.count()) {}

TlsContextCache& TlsContextCache::shared() {
    static TlsContextCache cache;
    return cache;
}

std::vector<TlsContextCache::FileStamp> TlsContextCache::files_of(const nlohmann::json& settings) {
    std::vector<FileStamp> files;
    auto add = [&files](std::string_view path, const char* key) {
        if (path.empty()) return;
        FileStamp& file = files.emplace_back();
        file.path = path;
        file.key = key;
    };
    if (settings.is_object()) {
        for (const char* key : {"cafile", "cert", "key"}) {
            const auto it = settings.find(key);
            if (it != settings.end() && it->is_string()) add(it->get_ref<const std::string&>(), key);
        }
    }
    // The system's CA file, which every context reads, and its CA directories, which the
    // context's store looks into and keeps what it found there.
    const char* file = std::getenv(X509_get_default_cert_file_env());
    add(file ? file : X509_get_default_cert_file(), nullptr);
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::string_view list = dirs ? dirs : X509_get_default_cert_dir();
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        add(list.substr(0, colon), nullptr);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return files;
}

void TlsContextCache::stamp(std::vector<FileStamp>& files) {
    for (auto& file : files)
        if (::stat(file.path.c_str(), &file.st) != 0) file.error = errno;
}

bool TlsContextCache::unchanged(const std::vector<FileStamp>& files) {
    for (const auto& file : files) {
        struct stat st {};
        const int error = ::stat(file.path.c_str(), &st) != 0 ? errno : 0;
        if (error != file.error || (error == 0 && !same_file(st, file.st))) return false;
    }
    return true;
}

bool TlsContextCache::same_bytes(const std::vector<FileStamp>& files, OSSL_LIB_CTX* library) {
    for (const auto& file : files) {
        if (!file.digest) continue;
        const MappedFile now = map_file(file.path);
        if (now.text.empty() || sha256(now.text, library) != file.digest) return false;
    }
    return true;
}

bool TlsContextCache::young(const FileStamp& file, std::chrono::nanoseconds now) const {
    // Any change of a file sets its ctime to the time of the change.
    return file.error == 0 && since_epoch(file.st.st_ctim) + std::chrono::nanoseconds(settle_ns_.load()) > now;
}

bool TlsContextCache::settled(const std::vector<FileStamp>& files, std::chrono::nanoseconds now) const {
    return std::none_of(files.begin(), files.end(), [&](const FileStamp& file) { return young(file, now); });
}

bool TlsContextCache::copy_young(std::vector<FileStamp>& files, std::chrono::nanoseconds now,
                                 OSSL_LIB_CTX* library, const nlohmann::json& settings,
                                 nlohmann::json& copied, std::vector<File>& copies) const {
    copied = settings;
    for (auto& file : files) {
        if (!young(file, now)) continue;
        // A system CA file or directory is read by OpenSSL itself: it cannot be copied.
        if (file.key == nullptr) return false;
        const MappedFile bytes = map_file(file.path);
        if (bytes.text.empty()) return false;
        auto [copy, path] = memory_copy(bytes.text);
        if (path.empty() || !(file.digest = sha256(bytes.text, library))) return false;
        copied[file.key] = std::move(path);
        copies.push_back(std::move(copy));
    }
    return true;
}

std::uint64_t TlsContextCache::watch_count(Library& state) {
    std::lock_guard lock(state.watch_mutex);
    if (!state.watch.usable()) return kNever;
    if (state.watch.changed()) ++state.changes;
    return state.watch.usable() ? state.changes.load() : kNever;
}

std::uint64_t TlsContextCache::watch(Library& state, const std::vector<FileStamp>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.path);
    std::lock_guard lock(state.watch_mutex);
    if (!state.watch.add(paths)) return kNever;
    // What came before the watch held these files is taken as a change: they are read after.
    if (state.watch.changed()) ++state.changes;
    return state.watch.usable() ? state.changes.load() : kNever;
}

std::shared_ptr<TlsContext> TlsContextCache::get(const nlohmann::json& settings, bool is_client) {
    OSSL_LIB_CTX* const lib = library();
    const std::size_t key = std::hash<nlohmann::json>{}(settings) ^ (is_client ? 0x9e3779b9u : 0u);
    Library* state = nullptr;
    std::shared_ptr<const Entry> entry;
    {
        std::lock_guard lock(mutex_);
        state = &entries_[lib];  // a node of the map: it stays where it is
        const auto it = state->entries.find(key);
        if (it != state->entries.end()) entry = it->second;
    }
    if (entry && entry->is_client == is_client && entry->settings == settings) {
        // Nothing changed where its files are since they were last found as it read them.
        const std::uint64_t count = watch_count(*state);
        if (count != kNever && entry->checked.load() == count) return entry->context;
        const auto& files = entry->files;
        const bool by_bytes = std::any_of(files.begin(), files.end(), [](const FileStamp& f) { return f.digest.has_value(); });
        const auto now = by_bytes ? realtime_now() : std::chrono::nanoseconds(0);  // before the files are looked at
        if (unchanged(files)) {
            if (!by_bytes) {
                entry->checked = count;
                return entry->context;
            }
            if (same_bytes(files, lib)) {
                entry->checked = count;
                // Settled before this look, and still with the bytes the context was read
                // from: from here on any change of them shows in their stamps.
                if (settled(files, now)) {
                    auto trusted = std::make_shared<Entry>(entry->settings, entry->is_client, entry->files,
                                                           entry->context, count);
                    for (auto& file : trusted->files) file.digest.reset();
                    std::lock_guard lock(mutex_);
                    Entries& entries = state->entries;
                    const auto it = entries.find(key);
                    if (it != entries.end() && it->second == entry) it->second = std::move(trusted);
                }
                return entry->context;
            }
        }
    }

    // Watched, then stamped, before they are read: a change while they are read shows at the
    // next look.
    std::vector<FileStamp> files = files_of(settings);
    const std::uint64_t count = watch(*state, files);
    stamp(files);
    nlohmann::json copied;     // the settings naming the copies
    std::vector<File> copies;  // open until the context has read them
    const auto now = realtime_now();
    bool keep = settled(files, now) || copy_young(files, now, lib, settings, copied, copies);
    auto context = std::make_shared<TlsContext>(keep && !copies.empty() ? copied : settings, is_client, lib);
    copies.clear();
    keep = keep && context->complete();
    auto fresh = keep ? std::make_shared<const Entry>(settings, is_client, std::move(files), context, count) : nullptr;
    std::lock_guard lock(mutex_);
    Entries& entries = state->entries;
    if (!keep) {
        entries.erase(key);  // what it held no longer matches the files
    } else {
        if (entries.size() >= kMaxEntries && entries.count(key) == 0) entries.clear();
        entries[key] = std::move(fresh);
    }
    return context;
}

}  // namespace framework
