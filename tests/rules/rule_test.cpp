// What every rule shares: its settings, the field helpers, the renaming of field names, the
// answer builder and the statistics.
#include <gtest/gtest.h>

#include "rule_fixture.hpp"

namespace {

using namespace rules_test;
using nlohmann::json;

// Copies the fields in iteration order as name/value pairs. This lets order and duplicate names be
// compared against the expected list.
Fields list_of(const boost::beast::http::fields& f) {
    Fields out;
    for (const auto& field : f)
        out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

struct FixupCase {
    const char* name;
    Fields in;
    // The expected list after `headers_fixup`, in iteration order, duplicates included.
    Fields out;  // in list order
};

class HeadersFixup : public ::testing::TestWithParam<FixupCase> {};

TEST_P(HeadersFixup, RenamesUnderscores) {
    auto fields = make_fields(GetParam().in);
    Rule::headers_fixup(fields);
    EXPECT_EQ(list_of(fields), GetParam().out);
}

// Underscores in names become hyphens, and renamed fields move after the unrenamed ones. A renamed
// field whose new name matches an earlier renamed one in any case is dropped, so "A_B" and "a_b"
// leave one "A-B". A renamed field whose new name matches an existing hyphenated field is kept,
// which gives two "X-A". Values are never changed.
INSTANTIATE_TEST_SUITE_P(
    Fields, HeadersFixup,
    ::testing::Values(
        FixupCase{"MovesRenamedToTheEnd", {{"X_FOO_BAR", "1"}, {"Host", "h"}}, {{"Host", "h"}, {"X-FOO-BAR", "1"}}},
        FixupCase{"FirstOfSameNameSurvives", {{"A_B", "1"}, {"a_b", "2"}}, {{"A-B", "1"}}},
        FixupCase{"ExistingNameGivesTwo", {{"X-A", "1"}, {"X_A", "2"}}, {{"X-A", "1"}, {"X-A", "2"}}},
        FixupCase{"NoUnderscoreUnchanged", {{"b", "1"}, {"A", "2"}, {"c", "3"}}, {{"b", "1"}, {"A", "2"}, {"c", "3"}}},
        FixupCase{"ValuesUntouched", {{"k_1", "a_b c"}, {"k_2", ""}}, {{"k-1", "a_b c"}, {"k-2", ""}}},
        FixupCase{"OnlyUnderscores", {{"__", "x"}}, {{"--", "x"}}},
        FixupCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// After the fixup "X-A" appears twice, so `has_single_header` is false for it. "vex_tenant" became
// "vex-tenant", which is found under "VEX-TENANT" and "Vex-Tenant" regardless of case. An absent
// field reads as an empty string.
TEST(HeadersFixup, SingleHeaderIsFalseForADoubledName) {
    FakeOwner owner;
    ErrorRule rule(owner);
    auto fields = make_fields({{"X-A", "1"}, {"X_A", "2"}, {"vex_tenant", "t"}});
    Rule::headers_fixup(fields);
    const Rule::Request request{"conn", fields, "/"};
    EXPECT_FALSE(rule.has_single_header("X-A", request));
    EXPECT_TRUE(rule.has_single_header("VEX-TENANT", request));
    EXPECT_EQ(Rule::get_header(fields, "Vex-Tenant"), "t");
    EXPECT_EQ(Rule::get_header(fields, "none"), "");
}

// `is_enabled` is false when the rule's settings are not an object ("notanobject") and when the
// owner has none, which gives an empty object. `find_path` returns only string members of a
// "routing" object, matched in exact case. Numbers, objects, an empty key and a non-object
// "routing" all give nothing.
TEST(RuleBase, SettingsAndFindPath) {
    FakeOwner owner;
    owner.rules["VexForceNode"] = {
        {"enabled", true}, {"routing", {{"foo", "mav.a"}, {"n", 5}, {"o", {{"x", "y"}}}}}};
    owner.rules["VexGoNode"] = {{"enabled", true}, {"routing", "notanobject"}};
    owner.rules["VexTenant"] = "notanobject";
    VexForceNodeRule force(owner);
    VexGoNodeRule go(owner);
    VexTenantRule tenant(owner);
    VexOperationIdRule unconfigured(owner);

    EXPECT_TRUE(force.is_enabled());
    EXPECT_TRUE(go.is_enabled());
    EXPECT_FALSE(tenant.is_enabled());
    EXPECT_FALSE(unconfigured.is_enabled());

    EXPECT_EQ(force.find_path("foo"), std::optional<std::string_view>("mav.a"));
    EXPECT_FALSE(force.find_path("Foo"));
    EXPECT_FALSE(force.find_path("n"));
    EXPECT_FALSE(force.find_path("o"));
    EXPECT_FALSE(force.find_path(""));
    EXPECT_FALSE(go.find_path("foo"));
    EXPECT_FALSE(tenant.find_path("foo"));
    EXPECT_FALSE(unconfigured.find_path("foo"));
}

// `_` always answers a route with 200, even when given `not_found`. It builds the cluster by
// turning '.' and '/' into '_' ("mav.a.b/7" gives "@mav_a_b_7"), and the alias is the path after
// "mav." (here "a.b/7"), or empty outside the root. An error keeps its status. A skip's JSON names
// the rule, yet `get_json` gives null. Both routes count as successes and the error as a failure.
// Neither the skip nor a `Result` built directly changes the counters.
TEST(RuleBase, OutcomeCarriesRuleAliasAndCounts) {
    FakeOwner owner;
    VexForceNodeRule rule(owner);

    auto route = rule._(Result::Route, "mav.a.b/7", boost::beast::http::status::not_found);
    EXPECT_EQ(route.status, boost::beast::http::status::ok);
    EXPECT_EQ(route.get_json(), json({{"alias", "a.b/7"}, {"cluster", "@mav_a_b_7"}, {"rule", "VexForceNode"}}));

    auto outside = rule._(Result::Route, "other.x", boost::beast::http::status::ok);
    EXPECT_EQ(outside.get_json()["alias"], "");

    auto error = rule._(Result::Error, "boom", boost::beast::http::status::forbidden);
    EXPECT_EQ(error.status, boost::beast::http::status::forbidden);
    EXPECT_EQ(error.get_json(), json({{"error", "boom"}, {"rule", "VexForceNode"}}));

    auto skip = rule._(Result::Skip, "", boost::beast::http::status::ok);
    EXPECT_TRUE(skip.get_json().is_null());
    EXPECT_EQ(skip.json["rule"], "VexForceNode");

    EXPECT_EQ(rule.success.load(), 2u);
    EXPECT_EQ(rule.failed.load(), 1u);
    Result plain(Result::Skip);
    EXPECT_EQ(rule.success.load() + rule.failed.load(), 3u);
}

// `get_stats` reports the name, the settings exactly as configured, and the success and failure
// counts, with success as an unsigned number. A rule with no settings reports an empty object as
// its config.
TEST(RuleBase, Stats) {
    FakeOwner owner;
    owner.rules["VexGoNode"] = {{"enabled", true}, {"hash", json::array()}, {"routing", json::object()}};
    VexGoNodeRule configured(owner);
    VexForceNodeRule unconfigured(owner);
    configured._(Result::Error, "x", boost::beast::http::status::not_found);
    configured._(Result::Route, "mav.a", boost::beast::http::status::ok);
    configured._(Result::Route, "mav.a", boost::beast::http::status::ok);

    const auto stats = configured.get_stats();
    EXPECT_EQ(stats, json({{"name", "VexGoNode"},
                           {"config", owner.rules["VexGoNode"]},
                           {"success", 2u},
                           {"failed", 1u}}));
    EXPECT_TRUE(stats["success"].is_number_unsigned());
    EXPECT_EQ(unconfigured.get_stats()["config"], json::object());
}

}  // namespace
