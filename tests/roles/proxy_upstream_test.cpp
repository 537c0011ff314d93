// Route decisions of the proxy: smooth weighted round-robin, the per-client rate limit (with an
// injected clock), the location masks and the counters of the status document.
#include "roles/proxy_upstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace {

using nlohmann::json;
using proxy::Upstream;
using testsupport::LogCapture;

int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

config::Upstream settings(const std::vector<int>& weights, const char* rate = "0r/s") {
    json u{{"rate", rate}};
    for (size_t i = 0; i < weights.size(); ++i)
        u["http://127.0.0.1:" + std::to_string(9001 + i)] = json{{"weight", weights[i]}};
    return config::Upstream(u);
}

// Letter of the peer: a for the first URL in key order, b for the second, ...
std::string sequence(const Upstream& u, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const proxy::Peer* p = u.next();
        if (!p) return out + "-";
        out += static_cast<char>('a' + (p->url.port.back() - '1'));
    }
    return out;
}

TEST(ProxyRoundRobin, Sequences) {
    const struct {
        std::vector<int> weights;
        int n;
        const char* expected;
    } cases[] = {
        {{5, 1, 1}, 14, "aabacaaaabacaa"},
        {{2, 1}, 6, "abaaba"},
        {{1, 1, 1}, 6, "abcabc"},
        {{0, 0}, 3, "aaa"},
        {{0, 1}, 3, "bbb"},
        {{-5, 1}, 3, "bbb"},             // a negative weight counts as 0
        {{INT32_MAX, 1}, 3, "aaa"},       // no overflow of the 64-bit steps
        {{INT32_MAX, INT32_MAX, INT32_MAX}, 6, "abcabc"},
        {{}, 1, "-"},
    };
    for (const auto& c : cases) {
        const Upstream u(settings(c.weights));
        EXPECT_EQ(sequence(u, c.n), c.expected) << ::testing::PrintToString(c.weights);
    }
}

TEST(ProxyRoundRobin, UrlsInByteOrderAndCopied) {
    const Upstream u(config::Upstream(json::parse(R"({
        "http://127.0.0.1:9002": {"weight": 2}, "http://127.0.0.1:9001": {"weight": 1}})")));
    ASSERT_EQ(u.get_peers().size(), 2u);
    EXPECT_EQ(u.get_peers().begin()->first, "http://127.0.0.1:9001");
    EXPECT_EQ(u.get_peers().begin()->second.url.address, "127.0.0.1");
    EXPECT_EQ(sequence(u, 3), "bab");
}

TEST(ProxyRateLimit, SequencesWithInjectedClock) {
    LogCapture log;
    const auto a = net::ip::make_address("10.0.0.1");
    const auto b = net::ip::make_address("10.0.0.2");
    const struct {
        const char* rate;
        std::vector<std::pair<int64_t, const net::ip::address*>> requests;  // time, client
        std::vector<unsigned> expected;
    } cases[] = {
        {"1r/s", {{0, &a}, {400, &a}, {1000, &a}}, {200, 429, 200}},
        {"1r/s", {{0, &a}, {400, &a}, {800, &a}, {1200, &a}, {1600, &a}, {2000, &a}, {2400, &a}},
         {200, 429, 429, 200, 429, 429, 200}},  // refusals do not push the window back
        {"1r/s", {{0, &a}, {10, &b}, {20, &a}, {30, &b}, {1000, &a}, {1009, &b}, {1010, &b}},
         {200, 200, 429, 429, 200, 429, 200}},  // addresses are limited independently
        // A fresh client is accepted even when the clock reads less than the interval (a
        // machine that booted a moment ago), and a clock far in the past does not wrap.
        {"1r/m", {{5, &a}, {59999, &a}, {60005, &a}}, {200, 429, 200}},
        {"1r/s", {{-5000, &a}, {-4500, &a}, {-4000, &a}}, {200, 429, 200}},
    };
    for (const auto& c : cases) {
        const Upstream u(settings({1}, c.rate), &fake_clock);
        std::vector<unsigned> got;
        for (const auto& [t, client] : c.requests) {
            fake_now = t;
            const auto [status, peer] = u.get_route(*client, "w(1)");
            EXPECT_EQ(peer != nullptr, status == http::status::ok);
            got.push_back(static_cast<unsigned>(status));
        }
        EXPECT_EQ(got, c.expected) << c.rate;
    }
    EXPECT_TRUE(log.has_line("w(1): too many requests from 10.0.0.1"));
    EXPECT_TRUE(log.has_line("w(1): too many requests from 10.0.0.2"));
}

TEST(ProxyRateLimit, SameAddressInTwoUpstreamsAndEmptyUpstreams) {
    LogCapture log;
    fake_now = 100;
    const auto a = net::ip::make_address("10.0.0.1");
    const Upstream one(settings({1}, "1r/s"), &fake_clock), two(settings({1}, "1r/s"), &fake_clock);
    EXPECT_EQ(one.get_route(a, "w").first, http::status::ok);
    EXPECT_EQ(two.get_route(a, "w").first, http::status::ok);
    EXPECT_EQ(one.get_route(a, "w").first, http::status::too_many_requests);

    // No servers: 503 without a limit, 404 with one; a refused or unroutable request keeps
    // the next one of a fresh client accepted.
    const Upstream open(settings({}), &fake_clock), limited(settings({}, "1r/s"), &fake_clock);
    EXPECT_EQ(open.get_route(a, "w"), proxy::Route(http::status::service_unavailable, nullptr));
    EXPECT_EQ(limited.get_route(a, "w2"), proxy::Route(http::status::not_found, nullptr));
    EXPECT_EQ(limited.get_route(a, "w2").first, http::status::not_found);
    EXPECT_TRUE(log.has_line("w2: unable to route"));

    // IPv6: served without a limit, refused with the standard cast error with one.
    const auto v6 = net::ip::make_address("::1");
    const Upstream open1(settings({1}), &fake_clock);
    EXPECT_EQ(open1.get_route(v6, "w").first, http::status::service_unavailable);
    EXPECT_NE(open1.get_route(v6, "w").second, nullptr);
    try {
        one.get_route(v6, "w");
        ADD_FAILURE() << "IPv6 accepted by a rate-limited upstream";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad address cast");
    }
    fake_now = 5000;
    EXPECT_EQ(one.get_route(a, "w").first, http::status::ok);  // the lock was released
}

TEST(ProxyRateLimit, OneAcceptedPerIntervalUnderThreads) {
    fake_now = 1;
    const Upstream u(settings({1, 1}, "1r/s"), &fake_clock);
    const auto a = net::ip::make_address("10.0.0.9");
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (u.get_route(a, "w").first == http::status::ok) ++accepted;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
}

// Many distinct clients over many intervals: a bucket whose interval has passed is dropped,
// so the table holds only the clients of about the last two intervals, and every decision is
// the one of a table that keeps every bucket.
TEST(ProxyRateLimit, BucketsOfPastIntervalsAreDropped) {
    fake_now = 0;
    constexpr int64_t kInterval = 1000;  // 1r/s
    const Upstream u(settings({1}, "1r/s"), &fake_clock);
    std::map<uint32_t, int64_t> reference;  // last accepted request, never dropped
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    std::size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        fake_now += (next() >> 16) % 7;  // about 3 ms apart: 300 requests an interval
        // A crowd of fresh clients, and a few that come back within and after their interval.
        const uint32_t address = (next() >> 16) % 4 == 0 ? 0x0a000000u + (next() >> 16) % 64
                                                         : 0x0b000000u + static_cast<uint32_t>(i);
        const auto [status, peer] = u.get_route(net::ip::address_v4(address), "w");
        const auto it = reference.find(address);
        const bool accept = it == reference.end() || fake_now - it->second >= kInterval;
        ASSERT_EQ(status, accept ? http::status::ok : http::status::too_many_requests) << i;
        if (accept) reference[address] = fake_now;

        std::size_t recent = 0;  // clients accepted within the last two intervals
        if (i % 500 == 0) {
            for (const auto& [a, last] : reference) recent += fake_now - last < 2 * kInterval;
            EXPECT_LE(u.bucket_count(), recent) << i;
        }
        most = std::max(most, u.bucket_count());
    }
    // Some 15,000 distinct clients asked; the table never held more than two intervals' worth.
    EXPECT_GT(reference.size(), 14000u);
    EXPECT_LT(most, 1000u);

    // After a quiet interval, one request leaves only its own bucket.
    fake_now += kInterval;
    EXPECT_EQ(u.get_route(net::ip::make_address("10.9.9.9"), "w").first, http::status::ok);
    EXPECT_EQ(u.bucket_count(), 1u);
    EXPECT_EQ(u.get_route(net::ip::make_address("10.9.9.9"), "w").first, http::status::too_many_requests);
}

// With only "/app/*" routed, the target as the masks see it and the server receives it: dot
// segments (also percent-encoded ones) are removed, a climb above the root is refused, an
// absolute-form target is routed by its path, and the query is left as it came.
TEST(ProxyTargets, NormalizedForMasksAndServer) {
    LogCapture log;
    proxy::Upstreams ups;
    ups.emplace(std::piecewise_construct, std::forward_as_tuple("@app"), std::forward_as_tuple(settings({1})));
    const std::map<std::string, std::string> locations{{"/app/*", "@app"}};
    const auto client = net::ip::make_address("127.0.0.1");
    const struct {
        const char* target;
        const char* forwarded;  // null: refused
        bool routed;            // false: 404
    } cases[] = {
        {"/app/x?y=1", "/app/x?y=1", true},
        {"/app/x", "/app/x", true},
        {"/app//x/...", "/app//x/...", true},  // not dot-segments
        {"/app/.x/x..", "/app/.x/x..", true},
        {"/app/a%2Fb%20c", "/app/a%2Fb%20c", true},  // no dot-segment: as received
        {"/app%2fx", "/app%2fx", false},
        {"/app/./x/../y", "/app/y", true},
        {"/app/a/b/..", "/app/a/", true},
        {"/app/a/.", "/app/a/", true},
        {"/app/a/%2E", "/app/a/", true},
        {"/app/x?p=/../../admin", "/app/x?p=/../../admin", true},  // the query is not a path
        {"/app/x?p=%2e%2e", "/app/x?p=%2e%2e", true},
        {"/app/../admin/x", "/admin/x", false},
        {"/app/%2e%2e/admin/x", "/admin/x", false},
        {"/app/%2E%2e/admin/x", "/admin/x", false},
        {"/app/.%2e/admin/x", "/admin/x", false},
        {"/app/..%2fadmin/x", "/admin/x", false},
        {"/app/..%2Fadmin/x", "/admin/x", false},
        {"/app/%2e%2e%2fadmin/x?y=1", "/admin/x?y=1", false},
        {"/app/x/../../admin/x", "/admin/x", false},
        {"/app/..//admin", "//admin", false},
        {"/app/%2", "/app/%2", true},  // a cut escape is an ordinary character
        {"/app/%2e%2", "/app/%2e%2", true},
        {"/..", nullptr, false},
        {"/../x", nullptr, false},
        {"/a/../../x", nullptr, false},
        {"/app/%2e%2e/%2E%2E/x", nullptr, false},
        {"/app/..%2f..%2fx", nullptr, false},
        {"http://front/app/y?z=1", "/app/y?z=1", true},
        {"HTTPS://front:8443/app/y", "/app/y", true},
        {"http://front/admin/x", "/admin/x", false},
        {"http://front/app/../admin/x", "/admin/x", false},
        {"http://front", "/", true},  // the root, a prefix of the mask
        {"http://front?q", "/?q", false},
        {"http://front/../x", nullptr, false},
        {"http:///app/x", nullptr, false},
        {"http://", nullptr, false},
        {"ftp://front/app/x", nullptr, false},
        {"*", nullptr, false},
        {"front:443", nullptr, false},
        {"app/x", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        std::string target = "junk";
        const bool ok = proxy::normalize_target(c.target, target);
        ASSERT_EQ(ok, c.forwarded != nullptr) << c.target;
        if (!ok) continue;
        EXPECT_EQ(target, c.forwarded) << c.target;
        const auto [status, peer] = proxy::route_by_mask(locations, ups, target, client, "w(4)");
        EXPECT_EQ(peer != nullptr, c.routed) << c.target;
        if (!c.routed) {
            EXPECT_EQ(status, http::status::not_found) << c.target;
        }
    }
    EXPECT_TRUE(log.has_line("w(4): unable to route"));
}

TEST(ProxyMasks, KeyOrderMissingUpstreamsAndPrefixes) {
    LogCapture log;
    proxy::Upstreams ups;
    ups.emplace(std::piecewise_construct, std::forward_as_tuple("@a"), std::forward_as_tuple(settings({1})));
    ups.emplace(std::piecewise_construct, std::forward_as_tuple("@b"), std::forward_as_tuple(settings({1, 1})));
    const std::map<std::string, std::string> locations{
        {"/api/*", "@a"}, {"/b/*", "@b"}, {"/a*", "@missing"}, {"/x?z", "@b"}};
    const auto client = net::ip::make_address("127.0.0.1");
    const struct {
        const char* target;
        const char* upstream;  // null: 404
    } cases[] = {
        {"/api/v1?q=1", "@a"},
        {"/", "@a"},  // a prefix of a mask matches it, and "/api/*" comes first
        {"/b/c", "@b"},
        {"/axe", nullptr},  // "/a*" names no upstream and is passed over
        {"/xyz", "@b"},
        {"/c", nullptr},
    };
    for (const auto& c : cases) {
        const auto [status, peer] = proxy::route_by_mask(locations, ups, c.target, client, "w(3)");
        if (!c.upstream) {
            EXPECT_EQ(status, http::status::not_found) << c.target;
            EXPECT_EQ(peer, nullptr) << c.target;
            continue;
        }
        ASSERT_NE(peer, nullptr) << c.target;
        bool found = false;
        for (const auto& [k, p] : ups.at(c.upstream).get_peers()) found |= &p == peer;
        EXPECT_TRUE(found) << c.target;
    }
    EXPECT_TRUE(log.has_line("w(3): using @a by mask /api/*"));
    EXPECT_TRUE(log.has_line("w(3): unable to route"));
}

TEST(ProxyStatus, CountersOnlyForCountedPeers) {
    proxy::Upstreams ups;
    ups.emplace(std::piecewise_construct, std::forward_as_tuple("@u"), std::forward_as_tuple(settings({1, 1})));
    ups.emplace(std::piecewise_construct, std::forward_as_tuple("@v"), std::forward_as_tuple(settings({1})));
    json doc = json::object();
    proxy::add_counters(doc, ups);
    EXPECT_EQ(doc, json::object());

    proxy::Peer& p = *ups.at("@u").next();  // the first in URL order
    ASSERT_EQ(&p, &ups.at("@u").get_peers().begin()->second);
    p.stats.count_upstream(http::status::ok);
    p.stats.count_upstream(http::status::ok);
    p.stats.count_upstream(http::status::service_unavailable);
    p.stats.count_proxy(http::status::gateway_timeout);
    proxy::add_counters(doc, ups);
    EXPECT_EQ(doc, json::parse(R"({"@u": {"http://127.0.0.1:9001":
        {"200": 2, "503": 1, "proxy": {"504": 1}}}})"));
}

}  // namespace
