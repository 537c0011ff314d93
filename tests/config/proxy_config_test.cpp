/*
 * Tests the proxy section. A rate text becomes the least time between requests in milliseconds. An
 * upstream object yields its servers, with whole-number weights, and a balancing mode. A section
 * yields its listen URL, its location masks and its upstreams whose keys start with "@". Type
 * mistakes throw with the path of keys that leads to the bad value, and a listen address without
 * an accepted scheme throws a message of its own. A document loader drops a failing proxy section
 * and keeps the rest. A fixture captures the log to check that each mistake which still lets a
 * section load gets one warning line.
 */
#include "config/proxy-config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/syslog.hpp"
#include "config/config.hpp"
#include "config/key_error.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using config::ProxyConfig;
using config::Upstream;

// The interval is 1000 ms (r/s) or 60000 ms (r/m) divided by the count, truncated: "3r/s" gives
// 1000/3 = 333 and "10r/m" gives 60000/10 = 6000. A result under 1 ms, as for "2000r/s" (0.5),
// becomes 0, meaning no limit. So does any text that does not parse, such as a missing count, an
// "r/h" unit or a space before the "r". A leading space or "+" is taken, and text after "r/s" is
// ignored ("5r/sec" gives 200).
TEST(ProxyConfigRate, IntervalFromRateText) {
    const struct {
        const char* rate;
        uint32_t interval_ms;
    } cases[] = {
        {"10r/s", 100},  {"3r/s", 333}, {"10r/m", 6000}, {"1r/m", 60000}, {"0r/s", 0},
        {"r/s", 0},      {"5", 0},      {"5r/h", 0},     {"2000r/s", 0},  {"5r/sec", 200},
        {"5 r/s", 0},    {" 4r/s", 250}, {"+4r/s", 250}, {"1000r/s", 1},  {"", 0},
        {"-1r/s", 0},  // strtoul wraps it to a huge count: below 1 ms, no limit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Upstream::parse_rate(c.rate), c.interval_ms) << c.rate;
        // The constructor reads the "rate" member through the same parser, so both paths must
        // agree case by case.
        EXPECT_EQ(Upstream(json{{"rate", c.rate}}).rate_interval_ms, c.interval_ms) << c.rate;
    }
    // An upstream without "rate" has no limit.
    EXPECT_EQ(Upstream(json::object()).rate_interval_ms, 0u);
}

// Number members such as "note" and the 8082 key are skipped, not taken as servers; "balancing"
// and "rate" are settings, and every object-valued member is a server.
TEST(ProxyConfigUpstream, ServersBalancingAndWeights) {
    const Upstream u(json::parse(R"({
        "balancing": "least-conn", "rate": "2r/s", "note": 5,
        "http://127.0.0.1:8081": {"weight": 2.5},
        "http://127.0.0.1:8080": {},
        "http://127.0.0.1:8082": 7,
        "http://127.0.0.1:8083": {"weight": -3, "other": "x"},
        "http://127.0.0.1:8084": {"weight": 1e12}
    })"));
    // "least-conn" is not taken: the mode stays round-robin.
    EXPECT_EQ(u.balancing, Upstream::kRoundRobin);
    EXPECT_EQ(u.rate_interval_ms, 500u);
    ASSERT_EQ(u.servers.size(), 4u);  // the number member is not a server
    // Servers are keyed by their URL text in sorted order, so 8080 comes first although it is
    // written second; its empty object gives the default weight 1.
    auto it = u.servers.begin();
    EXPECT_EQ(it->first, "http://127.0.0.1:8080");
    EXPECT_EQ(it->second.weight, 1);
    EXPECT_EQ(it->second.url.address, "127.0.0.1");
    EXPECT_EQ(it->second.url.port, "8080");
    // 8081's weight 2.5 is truncated to 2.
    EXPECT_EQ((++it)->second.weight, 2);
    EXPECT_EQ((++it)->second.weight, -3);  // kept as written; the round-robin counts it as 0
    // 1e12 is beyond the int range and is clamped to INT32_MAX rather than wrapped.
    EXPECT_EQ((++it)->second.weight, INT32_MAX);
    EXPECT_TRUE(Upstream(json::object()).servers.empty());
}

TEST(ProxyConfigSection, MembersAndFailures) {
    const ProxyConfig p(json::parse(R"({
        "listen": "http://127.0.0.1:9000",
        "locations": {"/b/*": "@b", "/api/*": "@a"},
        "@a": {"http://127.0.0.1:8080": {}},
        "@b": {"rate": "1r/s"},
        "@text": "ignored",
        "plain": {"http://127.0.0.1:8080": {}}
    })"));
    EXPECT_EQ(p.listen.port, "9000");
    EXPECT_EQ(p.listen.proto, framework::Url::kHttp | framework::Url::kTcp);
    ASSERT_EQ(p.locations.size(), 2u);
    EXPECT_EQ(p.locations.begin()->first, "/api/*");
    EXPECT_EQ(p.locations.begin()->second, "@a");
    ASSERT_EQ(p.upstreams.size(), 2u);
    EXPECT_EQ(p.upstreams.begin()->first, "@a");
    EXPECT_EQ(p.upstreams.at("@b").rate_interval_ms, 1000u);
    EXPECT_TRUE(ProxyConfig(json{{"listen", "https://127.0.0.1:9443"}}).locations.empty());

    const struct {
        const char* section;
        const char* message;  // part of the error text
    } failures[] = {
        {R"({"locations": {}})", "'listen'"},
        {R"({"listen": 80})", "type must be string, but is number"},
        {R"({"listen": "http://127.0.0.1:1", "locations": {"/": 1}})", "type must be string, but is number"},
        {R"({"listen": "http://127.0.0.1:1", "locations": ["@a"]})", "type must be object, but is array"},
        {R"({"listen": "http://127.0.0.1:1", "@a": {"balancing": 1}})", "type must be string, but is number"},
        {R"({"listen": "http://127.0.0.1:1", "@a": {"rate": 10}})", "type must be string, but is number"},
        {R"({"listen": "http://127.0.0.1:1", "@a": {"http://127.0.0.1:2": {"weight": "2"}}})",
         "type must be number, but is string"},
        {R"({"listen": "http://127.0.0.1:1", "@a": {"http://127.0.0.1:2": {"weight": true}}})",
         "type must be number, but is boolean"},
    };
    // A section that loads is itself a failure; the message is matched by substring because the
    // library adds its own prefix.
    for (const auto& f : failures) {
        try {
            ProxyConfig p2(json::parse(f.section));
            ADD_FAILURE() << f.section << " loaded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << f.section << ": " << e.what();
        }
    }
}

// The file still loads although "proxy_a" lacks "listen": only that section is dropped, and the
// two good proxies stay.
TEST(ProxyConfigSection, DocumentKeepsTheGoodProxies) {
    testsupport::TempDir dir;
    Config cfg;
    ASSERT_TRUE(cfg.load(dir.write("c.json", R"({"type": "ZEB", "mav_root": "/m",
        "proxy_b": {"listen": "http://127.0.0.1:9001"},
        "proxy_a": {"locations": {}},
        "PROXY": {"listen": "http://127.0.0.1:9002", "@u": {"http://127.0.0.1:9003": {}}}})")));
    EXPECT_EQ(cfg.get_proxy("proxy_a"), nullptr);  // no "listen": left out
    ASSERT_NE(cfg.get_proxy("proxy_b"), nullptr);
    ASSERT_NE(cfg.get_proxy("PROXY"), nullptr);
    EXPECT_EQ(cfg.get_proxy("PROXY")->upstreams.at("@u").servers.size(), 1u);
    // Proxies are ordered by name, and "PROXY" sorts before "proxy_b" because upper-case letters
    // have lower byte values.
    EXPECT_EQ(cfg.get_proxies().begin()->first, "PROXY");
}

// A KeyError's path joins the quoted keys with "/" down to the failing value; an array in place of
// the "locations" object names only "locations".
TEST(ProxyConfigSection, TypeErrorsNameTheirKeyAndListenNeedsAScheme) {
    const struct {
        const char* section;
        const char* path;  // the keys that lead to the value
    } cases[] = {
        {R"({"listen": 80})", R"("listen")"},
        {R"({"listen": "http://127.0.0.1:1", "locations": {"/": 1}})", R"("locations"/"/")"},
        {R"({"listen": "http://127.0.0.1:1", "locations": ["@a"]})", R"("locations")"},
        {R"({"listen": "http://127.0.0.1:1", "@a": {"balancing": 1}})", R"("@a"/"balancing")"},
        {R"({"listen": "http://127.0.0.1:1", "@a": {"rate": 10}})", R"("@a"/"rate")"},
        {R"({"listen": "http://127.0.0.1:1", "@a": {"http://127.0.0.1:2": {"weight": "2"}}})",
         R"("@a"/"http://127.0.0.1:2"/"weight")"},
    };
    for (const auto& c : cases) {
        try {
            ProxyConfig p(json::parse(c.section));
            ADD_FAILURE() << c.section << " loaded";
        } catch (const config::KeyError& e) {
            EXPECT_EQ(e.path(), c.path) << c.section;
            // rfind at position 0 is a prefix test: what() starts with the library's
            // type_error.302 text.
            EXPECT_EQ(std::string(e.what()).rfind("[json.exception.type_error.302] type must be ", 0), 0u)
                << e.what();  // the library's own text, kept
        }
    }
    // No scheme, an "ftp" scheme and a malformed "http:/" all throw the same message, which quotes
    // the listen text.
    for (const char* listen : {"127.0.0.1:18190", "ftp://127.0.0.1:21", "http:/127.0.0.1:1"}) {
        try {
            ProxyConfig p(json{{"listen", listen}});
            ADD_FAILURE() << listen << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("listen: the scheme is missing in \"") + listen +
                                                 "\" (write http:// or https:// before the address)");
        }
    }
}

// Mistakes that leave a section loading are each named in one warning.
class ProxyConfigWarnings : public testing::Test {
protected:
    // Warnings and anything more severe go to a file in the test's own directory.
    void SetUp() override {
        log_path = dir.file("log");
        framework::Syslog::redirect(log_path);
        framework::Syslog::set_log_level("warning");
    }
    // The empty path ends the redirection set in SetUp.
    void TearDown() override { framework::Syslog::redirect(""); }

    // Counts the lines already logged, then loads the section and runs the mistake check under the
    // section name "front". It returns only the lines that were added, so each case sees just its
    // own warnings; the section must load, or the constructor throws before any warning.
    std::vector<std::string> warnings_for(const std::string& section) {
        const auto before = testsupport::log_file_messages(log_path).size();
        const json value = json::parse(section);
        config::warn_about_mistakes("front", value, ProxyConfig(value));
        auto lines = testsupport::log_file_messages(log_path);
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        return lines;
    }

    testsupport::TempDir dir;
    std::string log_path;
};

TEST_F(ProxyConfigWarnings, OneLineForEachMistake) {
    const struct {
        const char* section;
        std::vector<std::string> warnings;
    } cases[] = {
        {R"({"listen": "http://127.0.0.1:1", "locations": {"/*": "@a", "/api/*": "@a"}, "@a": {"rate": "10r/s"}})",
         {R"(config: front: location "/api/*" is never reached: "/*" comes before it in the keys' sorted order and matches every target it would)"}},
        // The catch-all that sorts last hides nothing; nor does a mask whose upstream is missing.
        {R"({"listen": "http://127.0.0.1:1", "locations": {"/api/*": "@a", "?*": "@a", "/*": "@none"}, "@a": {}})",
         {R"(config: front: location "/*" names upstream "@none", which the section does not have: the mask is passed over)"}},
        {R"({"listen": "http://127.0.0.1:1", "locatons": {}, "@a": {"rate": "5/s", "note": 1,
            "http://127.0.0.1:2": {"weigth": 2}}})",
         {R"(config: front: unknown key "locatons")",
          R"(config: front: unknown key "weigth" in "@a"/"http://127.0.0.1:2")",
          R"(config: front: unknown key "note" in "@a")",
          R"(config: front: "@a": "rate" "5/s" does not parse (write <n>r/s or <n>r/m): the upstream has no limit)"}},
        {R"({"listen": "http://127.0.0.1:1", "locations": {"/b/*": "@a", "/a/*": "@a"},
            "@a": {"rate": "0r/s", "balancing": "x", "http://127.0.0.1:2": {"weight": 1}}})",
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(warnings_for(c.section), c.warnings) << c.section;
}

}  // namespace
