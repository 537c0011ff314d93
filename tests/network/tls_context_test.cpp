// TLS contexts and their cache, seen through real loopback connections and directly: the
// failures that are logged, the server's choice of cipher suite, and the files on disk as
// each connection finds them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/tls_context.hpp"
#include "network/tls_fixture.hpp"

namespace {

using namespace servertest;
using namespace std::chrono_literals;

// The name of the suite a TLS 1.2 client offering `offered` (in its order) gets from `port`;
// empty when the handshake failed.
std::string negotiated_suite(uint16_t port, const char* offered) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::string suite;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    SSL* ssl = nullptr;
    if (SSL_CTX_set_cipher_list(ctx, offered) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (ssl = SSL_new(ctx)) &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        suite = SSL_get_cipher_name(ssl);
        SSL_shutdown(ssl);
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return suite;
}

// The server's order decides, whether it is OpenSSL's default list or the "ciphers" setting
// that replaces it: a client's first choice without forward secrecy does not win.
TEST_F(Tls, ServerChoosesTheCipherSuite) {
    const std::string static_rsa = "AES128-SHA256";
    const std::string ecdhe_gcm = "ECDHE-RSA-AES128-GCM-SHA256";
    auto listed = certs.server_settings(false);
    listed["ciphers"] = static_rsa + ":" + ecdhe_gcm;
    struct Case {
        const char* what;
        nlohmann::json settings;
        std::string offered;
        std::string suite;
    };
    const std::vector<Case> cases = {
        {"OpenSSL's default list", certs.server_settings(false), static_rsa + ":" + ecdhe_gcm, ecdhe_gcm},
        {"a \"ciphers\" list in its own order", listed, ecdhe_gcm + ":" + static_rsa, static_rsa},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                      {}, test.settings);
        EXPECT_EQ(negotiated_suite(server.port, test.offered.c_str()), test.suite);
        EXPECT_TRUE(wait_for(no_live_connections));
    }
}

TEST_F(Tls, ContextFailuresAreLoggedNotThrown) {
    auto no_cert = certs.server_settings(false);
    no_cert.erase("cert");
    auto bad_ciphers = certs.server_settings(false);
    bad_ciphers["ciphers"] = "NO-SUCH-CIPHER";
    auto wrong_pass = certs.server_settings(false);
    wrong_pass["key"] = certs.server_key_encrypted;
    wrong_pass["pass"] = "wrong";
    struct Case {
        nlohmann::json settings;
        std::string log;
        bool answered;
    };
    const std::vector<Case> cases = {
        {no_cert, "ssl/server: [json.exception.out_of_range.403] key 'cert' not found", false},
        // The rejected list is logged; whether a handshake can then agree is OpenSSL's.
        {bad_ciphers, "ssl/server: error setting the cipher list", false},
        {wrong_pass, "ssl/server: use_private_key_file", false},
    };
    for (const auto& test : cases) {
        LogCapture log;
        const std::string answer = exchange(test.settings, without_cert());
        EXPECT_TRUE(log.has(test.log)) << log.text();
        if (test.answered) {
            EXPECT_FALSE(answer.empty()) << test.log;
        }
        if (test.log.find("cipher") == std::string::npos) {
            EXPECT_TRUE(answer.empty()) << test.log;
        }
    }
    LogCapture log;
    framework::TlsContext client(nullptr, true);
    EXPECT_TRUE(log.has("ssl/client: [json.exception.type_error.306] cannot use value() with null"))
        << log.text();
}

// ---- Files on disk ------------------------------------------------------------------
// A connection sees the certificate and key files as they are when it starts, though
// connections share one context while the files stay as they are.

using framework::TlsContextCache;

class TlsFiles : public Tls {
protected:
    void SetUp() override {
        // Files just written count at once: the context kept for them is what is tested.
        TlsContextCache::shared().set_settle(0ns);
        dir.write("served.pem", testsupport::read_file(certs.server.cert));
        dir.write("served.key", testsupport::read_file(certs.server.key));
    }
    void TearDown() override { TlsContextCache::shared().set_settle(2s); }

    nlohmann::json settings() const {
        return {{"cert", dir.file("served.pem")}, {"key", dir.file("served.key")}, {"verify", false}};
    }
    // The subject of the certificate served to one exchange, empty when it failed.
    std::string served(uint16_t port) {
        RawClient client;
        if (!client.connect(port, PeerTls{"", "", "", false})) return "";
        if (!client.send(kGet) || client.read_until_close(5s) != kOk) return "answer failed";
        return client.peer_subject();
    }
    // Replaces a served file by renaming a new one over it (a new inode).
    void rename_over(const std::string& name, const std::string& content) {
        dir.write(name + ".new", content);
        ASSERT_EQ(std::rename(dir.file(name + ".new").c_str(), dir.file(name).c_str()), 0);
    }
    // When a file last changed; the epoch when it cannot be seen.
    static std::chrono::system_clock::time_point changed_at(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {};
        return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_ctim.tv_nsec));
    }
    std::chrono::system_clock::time_point changed(const std::string& name) const {
        return changed_at(dir.file(name));
    }
    // Whether the system's CA file and directory last changed more than `age` ago.
    static bool system_ca_settled(std::chrono::seconds age) {
        const auto now = std::chrono::system_clock::now();
        return now - changed_at(X509_get_default_cert_file()) > age &&
               now - changed_at(X509_get_default_cert_dir()) > age;
    }
    // A settling time that the files a test has just written are within.
    static constexpr std::chrono::seconds kYoung{10};

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(TlsFiles, ReplacedCertificateIsServedByTheNextConnection) {
    // Names of other lengths: the files differ in size too, whatever the clock shows.
    const auto first = certs.make_untrusted("replaced-in-place");
    const auto second = certs.make_untrusted("renamed-over-it");
    Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                  {}, settings());
    // Files trusted by their stamps at once, and files trusted only by their bytes, as files
    // just changed are.
    for (const std::chrono::nanoseconds settle : {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(kYoung)}) {
        SCOPED_TRACE(settle.count());
        TlsContextCache::shared().set_settle(settle);
        rename_over("served.pem", testsupport::read_file(certs.server.cert));
        rename_over("served.key", testsupport::read_file(certs.server.key));
        EXPECT_EQ(served(server.port), "/CN=localhost");
        EXPECT_EQ(served(server.port), "/CN=localhost");
        dir.write("served.pem", testsupport::read_file(first.cert));
        dir.write("served.key", testsupport::read_file(first.key));
        EXPECT_EQ(served(server.port), "/CN=replaced-in-place");
        EXPECT_EQ(served(server.port), "/CN=replaced-in-place");
        rename_over("served.pem", testsupport::read_file(second.cert));
        rename_over("served.key", testsupport::read_file(second.key));
        EXPECT_EQ(served(server.port), "/CN=renamed-over-it");
    }
    EXPECT_TRUE(wait_for(no_live_connections));
}

// A renewal that leaves a file's size and its modification time as they were (written in place
// within the same tick of the file system's clock) is told by the file's directory and then by
// the file's bytes: the next connection gets the new certificate all the same.
TEST_F(TlsFiles, FileReplacedWithOneOfTheSameSizeInTheSameSecondIsServedNext) {
    TlsContextCache::shared().set_settle(2s);
    // Two certificates and keys whose files have the same sizes (their numbers' lengths vary).
    std::optional<testsupport::KeyPair> first, second;
    for (int i = 0; i < 20 && !second; ++i) {
        auto a = certs.make_untrusted("same-size-a");
        auto b = certs.make_untrusted("same-size-b");
        if (testsupport::read_file(a.cert).size() == testsupport::read_file(b.cert).size() &&
            testsupport::read_file(a.key).size() == testsupport::read_file(b.key).size()) {
            first = a;
            second = b;
        }
    }
    if (!second) GTEST_SKIP() << "no two certificates of the same sizes in 20 tries";
    dir.write("served.pem", testsupport::read_file(first->cert));
    dir.write("served.key", testsupport::read_file(first->key));
    Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                  {}, settings());
    ASSERT_EQ(served(server.port), "/CN=same-size-a");
    ASSERT_EQ(served(server.port), "/CN=same-size-a");
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("served.pem").c_str(), &before), 0);
    dir.write("served.pem", testsupport::read_file(second->cert));
    dir.write("served.key", testsupport::read_file(second->key));
    // The modification times put back: only the bytes tell the files apart.
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("served.pem").c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("served.key").c_str(), times, 0), 0);
    EXPECT_EQ(served(server.port), "/CN=same-size-b");
    EXPECT_EQ(served(server.port), "/CN=same-size-b");
    EXPECT_TRUE(wait_for(no_live_connections));
}

TEST_F(TlsFiles, BrokenFilesFailEveryConnectionUntilRepaired) {
    const auto other = certs.make_untrusted("other");
    const std::string cert = testsupport::read_file(certs.server.cert);
    const std::string key = testsupport::read_file(certs.server.key);
    struct Case {
        const char* what;
        std::function<void()> break_it;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"certificate removed", [&] { std::remove(dir.file("served.pem").c_str()); },
         "ssl/server: use_certificate_chain_file"},
        {"key removed", [&] { std::remove(dir.file("served.key").c_str()); },
         "ssl/server: use_private_key_file"},
        {"certificate the key does not match",
         [&] { rename_over("served.pem", testsupport::read_file(other.cert)); },
         "ssl/server: use_private_key_file"},
        {"certificate garbled", [&] { dir.write("served.pem", "-----BEGIN CERTIFICATE-----\nxx\n"); },
         "ssl/server: use_certificate_chain_file"},
    };
    Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                  {}, settings());
    // Files trusted by their stamps, and files read from copies of their bytes.
    for (const std::chrono::nanoseconds settle : {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(kYoung)}) {
        TlsContextCache::shared().set_settle(settle);
        for (const auto& test : cases) {
            SCOPED_TRACE(test.what);
            ASSERT_EQ(served(server.port), "/CN=localhost");
            LogCapture log;
            test.break_it();
            // Each connection fails and says why: a failed context is never kept.
            EXPECT_EQ(served(server.port), "");
            EXPECT_EQ(served(server.port), "");
            EXPECT_EQ(count(log.text(), test.log), 2u) << log.text();
            rename_over("served.pem", cert);
            rename_over("served.key", key);
            EXPECT_EQ(served(server.port), "/CN=localhost");
        }
    }
    EXPECT_TRUE(wait_for(no_live_connections));
}

TEST_F(TlsFiles, CertificateWithoutItsChainGoesWithTheIssuersTheTrustedFilesHold) {
    // served.pem holds the server's own certificate only.
    auto with_ca = settings();
    with_ca["cafile"] = certs.ca_cert;
    auto with_chain = settings();
    with_chain["cert"] = dir.write("chained.pem", testsupport::read_file(certs.server.cert) +
                                                      testsupport::read_file(certs.ca_cert));
    struct Case {
        const char* what;
        nlohmann::json settings;
        std::size_t sent;
    };
    const std::vector<Case> cases = {
        {"its CA in cafile", with_ca, 2},
        {"no issuer at hand", settings(), 1},
        {"the chain in the file", with_chain, 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        Server server(loop.io, [](Connection& c, auto&) { c.respond(http::status::ok, "ok", ""); },
                      {}, test.settings);
        for (int i = 0; i < 2; ++i) {  // a context built for the connection, then the kept one
            RawClient client;
            ASSERT_TRUE(client.connect(server.port, PeerTls{"", "", "", false})) << client.error();
            EXPECT_EQ(client.peer_chain_size(), test.sent);
            ASSERT_TRUE(client.send(kGet));
            EXPECT_EQ(client.read_until_close(5s), kOk);
        }
    }
    EXPECT_TRUE(wait_for(no_live_connections));
}

TEST_F(TlsFiles, CacheSharesOneContextPerSettingsWhileTheFilesStay) {
    TlsContextCache cache(0ns);
    const nlohmann::json s = settings();
    const auto context = cache.get(s, false);
    ASSERT_TRUE(context->complete());
    EXPECT_EQ(cache.get(s, false), context);
    EXPECT_EQ(cache.get(nlohmann::json(s), false), context) << "a copy of the same settings";
    EXPECT_NE(cache.get(s, true), context) << "the client side has its own";
    auto other = s;
    other["ciphers"] = "HIGH";
    EXPECT_NE(cache.get(other, false), context) << "other settings";
    // The same bytes with another modification time (touch -d): a change all the same.
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("served.key").c_str(), times, 0), 0);
    const auto rebuilt = cache.get(s, false);
    EXPECT_NE(rebuilt, context);
    EXPECT_EQ(cache.get(s, false), rebuilt);


    // A failed build serves its own connection only, and is logged each time.
    auto missing = s;
    missing.erase("cert");
    LogCapture log;
    const auto failed = cache.get(missing, false);
    EXPECT_FALSE(failed->complete());
    EXPECT_NE(cache.get(missing, false), failed);
    EXPECT_EQ(count(log.text(), "ssl/server: [json.exception.out_of_range.403]"), 2u) << log.text();
}

TEST_F(TlsFiles, FilesJustChangedAreTrustedByTheirBytesUntilTheySettle) {
    // A certificate renewed under load must not have every connection read the files (and
    // the system's CA bundle) again. The system's CA file and directories are read by
    // OpenSSL itself, so a context is shared only once they have settled.
    if (!system_ca_settled(kYoung + 5s)) GTEST_SKIP() << "the system's CA files changed moments ago";
    const nlohmann::json s = settings();
    TlsContextCache careful(kYoung);
    const auto young = careful.get(s, false);
    ASSERT_TRUE(young->complete());
    EXPECT_EQ(careful.get(s, false), young);
    EXPECT_EQ(careful.get(s, false), young);

    // Settled: trusted by their stamps from then on, which still show the next change.
    TlsContextCache settling(300ms);
    const auto settled = settling.get(s, false);
    ASSERT_TRUE(wait_for([&] { return std::chrono::system_clock::now() > changed("served.key") + 400ms; }, 5s));
    EXPECT_EQ(settling.get(s, false), settled);
    EXPECT_EQ(settling.get(s, false), settled);
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("served.key").c_str(), now, 0), 0);
    EXPECT_NE(settling.get(s, false), settled);
}

TEST_F(TlsFiles, OnlyAContextThatVerifiesItsPeerKeepsTheTrustedCertificates) {
    // The chain a server sends is completed from the trusted files first (see above); only a
    // context that goes on to verify peers needs them after that.
    auto quiet = settings();
    quiet["cafile"] = certs.ca_cert;
    auto asking = quiet;
    asking["verify"] = true;
    const auto trusted = [](framework::TlsContext&& context) {
        EXPECT_TRUE(context.complete());
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
    };
    EXPECT_EQ(trusted(framework::TlsContext(quiet, false)), 0);
    EXPECT_GT(trusted(framework::TlsContext(asking, false)), 0);
    EXPECT_GT(trusted(framework::TlsContext(quiet, true)), 0) << "a client always verifies";
}

TEST_F(TlsFiles, EachThreadBuildsItsContextsInALibraryContextOfItsOwn) {
    TlsContextCache cache(0ns);
    const nlohmann::json s = settings();
    const auto here = cache.get(s, false);
    ASSERT_TRUE(here->complete());
    struct Seen {
        OSSL_LIB_CTX* library = nullptr;
        std::shared_ptr<framework::TlsContext> context, again;
    };
    const auto on_a_new_thread = [&] {
        Seen seen;
        std::thread([&] {
            seen.library = TlsContextCache::library();
            seen.context = cache.get(s, false);
            seen.again = cache.get(s, false);
        }).join();
        return seen;
    };
    const Seen first = on_a_new_thread();
    EXPECT_NE(first.library, TlsContextCache::library());
    EXPECT_NE(first.context, here) << "a context of the other thread's library";
    EXPECT_EQ(first.again, first.context) << "kept for that thread's connections";
    EXPECT_EQ(cache.get(s, false), here) << "and this thread's is still its own";
    // A thread that ended gave its library context back: the next new thread takes it, with
    // the contexts kept for it, so threads that come and go add none.
    const Seen second = on_a_new_thread();
    EXPECT_EQ(second.library, first.library);
    EXPECT_EQ(second.context, first.context);
}

}  // namespace
