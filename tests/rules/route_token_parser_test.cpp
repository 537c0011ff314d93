// The route token's payload parser and the rule that routes by the token.
#include <gtest/gtest.h>

#include "rule_fixture.hpp"
#include "rules/route-token-parser.hpp"

namespace {

using namespace rules_test;
using nlohmann::json;

struct ParseCase {
    const char* name;
    std::string payload;
    bool ok;
    std::string result;  // the path when ok, else the error text ("*" any library message)
};

class TokenPayload : public ::testing::TestWithParam<ParseCase> {};

// Each case runs on a fresh parser built for root "mav". `parse` must return the expected flag. On
// success, `get` must give the path. On failure, a "*" case only needs some error text, and any
// other case needs exactly that text.
TEST_P(TokenPayload, PicksTheNodeForTheRoot) {
    const auto& c = GetParam();
    RouteTokenParser parser("mav");
    EXPECT_EQ(parser.name, "RouteTokenParser");
    EXPECT_EQ(parser.parse(c.payload), c.ok) << parser.error;
    if (c.ok) {
        // `get` is read twice, so reading the path must not consume or change it.
        EXPECT_EQ(parser.get(), c.result);
        EXPECT_EQ(parser.get(), c.result);
    } else if (c.result == "*") {
        EXPECT_FALSE(parser.error.empty());
    } else {
        EXPECT_EQ(parser.error, c.result);
    }
}

// Puts a route under the root "mav", as {"routes":{"mav":route}}, and dumps it as text. This is
// the payload shape the parser looks up.
std::string routes(const json& route) { return json({{"routes", {{"mav", route}}}}).dump(); }

// The cases pin down how the parser reads a route. The path comes back lowercased ("A.B" gives
// "a.b"). The master's path is used unless its type is repair in any case ("repair", "REPAIR"). In
// that case the slave's path is taken, and with no slave the payload is refused. The root key must
// match exactly in case. Members of the wrong JSON type, non-object documents and bytes after the
// document fail with a library message.
INSTANTIATE_TEST_SUITE_P(
    Payloads, TokenPayload,
    ::testing::Values(
        ParseCase{"Master", routes({{"masterNode", {{"nodePath", "A.B"}}}}), true, "a.b"},
        ParseCase{"MasterNormal", routes({{"masterNode", {{"type", "NORMAL"}, {"nodePath", "a"}}}, {"slaveNode", {{"nodePath", "b"}}}}), true, "a"},
        ParseCase{"MasterRepairTakesSlave", routes({{"masterNode", {{"type", "repair"}, {"nodePath", "a"}}}, {"slaveNode", {{"nodePath", "b"}}}}), true, "b"},
        ParseCase{"OnlySlave", routes({{"slaveNode", {{"nodePath", "S.1"}}}}), true, "s.1"},
        ParseCase{"MasterRepairNoSlave", routes({{"masterNode", {{"type", "REPAIR"}, {"nodePath", "a"}}}}), false, "nodes not found"},
        ParseCase{"NoNodes", routes(json::object()), false, "nodes not found"},
        ParseCase{"NoRouteForRoot", json({{"routes", {{"other", {{"masterNode", {{"nodePath", "a"}}}}}}}}).dump(), false, "contour not found"},
        ParseCase{"RootIsCaseSensitive", json({{"routes", {{"MAV", {{"masterNode", {{"nodePath", "a"}}}}}}}}).dump(), false, "contour not found"},
        ParseCase{"NullRoute", routes(nullptr), false, "contour not found"},
        ParseCase{"NoRoutes", R"({"x":1})", false, "contour not found"},
        ParseCase{"Empty", "", false, "route token is empty"},
        // A node without "nodePath" is refused instead of being read.
        ParseCase{"MasterWithoutPath", routes({{"masterNode", {{"type", "NORMAL"}}}}), false, "node path not found"},
        ParseCase{"SlaveWithoutPath", routes({{"masterNode", {{"type", "REPAIR"}, {"nodePath", "a"}}}, {"slaveNode", json::object()}}), false, "node path not found"},
        ParseCase{"RouteIsString", routes("x"), false, "*"},
        ParseCase{"MasterIsString", routes({{"masterNode", "x"}}), false, "*"},
        ParseCase{"SlaveIsString", routes({{"slaveNode", "x"}}), false, "*"},
        ParseCase{"PathIsNumber", routes({{"masterNode", {{"nodePath", 5}}}}), false, "*"},
        ParseCase{"TypeIsNumber", routes({{"masterNode", {{"type", 1}, {"nodePath", "a"}}}}), false, "*"},
        ParseCase{"DocumentIsArray", "[1]", false, "*"},
        ParseCase{"RoutesIsArray", R"({"routes":[1]})", false, "*"},
        ParseCase{"NotJson", "{", false, "*"},
        ParseCase{"TrailingBytes", routes({{"masterNode", {{"nodePath", "a"}}}}) + "x", false, "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// The root contains '/' and '~', which a JSON pointer would treat as a separator and an escape.
// The parse succeeding shows the root is matched as one member name of "routes". The path "X"
// still comes back lowercased.
TEST(TokenPayload, KeyIsOneVerbatimMemberName) {
    RouteTokenParser parser("a/b~c");
    const auto payload = json({{"routes", {{"a/b~c", {{"masterNode", {{"nodePath", "X"}}}}}}}}).dump();
    ASSERT_TRUE(parser.parse(payload)) << parser.error;
    EXPECT_EQ(parser.get(), "x");
}

// Two failing parses, one with a numeric path and one with no path, come after a good one. `get`
// must still give "a", so a failed parse leaves the stored path as it was.
TEST(TokenPayload, FailedParseKeepsThePreviousPath) {
    RouteTokenParser parser("mav");
    ASSERT_TRUE(parser.parse(routes({{"masterNode", {{"nodePath", "a"}}}})));
    EXPECT_FALSE(parser.parse(routes({{"masterNode", {{"nodePath", 5}}}})));
    EXPECT_FALSE(parser.parse(routes({{"masterNode", {{"type", "x"}}}})));
    EXPECT_EQ(parser.get(), "a");
}

// A token's route nesting past the bound of documents from peers is refused as not JSON, before
// any recursive copy of it is made.
TEST(TokenPayload, RouteNestedTooDeepIsNotJson) {
    RouteTokenParser parser("mav");
    // 20000 nested arrays put where the master node should be. This is far past any nesting bound
    // the parser accepts.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_FALSE(parser.parse(R"({"routes":{"mav":{"masterNode":)" + deep + "}}}"));
    // The error names a parse error, not a type error, so the nesting is refused while the text is
    // read. The good parse after it shows the parser is still usable.
    EXPECT_NE(parser.error.find("parse_error"), std::string::npos) << parser.error;
    ASSERT_TRUE(parser.parse(routes({{"masterNode", {{"nodePath", "a"}}}})));
    EXPECT_EQ(parser.get(), "a");
}

// Builds a three-part token: base64 of the header, a dot, base64 of the routes payload, and an
// empty third part after the last dot. The default header has alg "none".
std::string token(const json& route, std::string_view header = R"({"alg":"none","typ":"JWT"})") {
    return base64(header) + "." + base64(routes(route)) + ".";
}

// `config` goes under "VexRoute" in the owner's rules. `snapshot` decides whether the owner gets a
// topology. `status` is compared as a plain number, and `body` is what `get_json` must give, null
// for a skip.
struct RouteCase {
    const char* name;
    json config;
    Fields fields;
    bool snapshot;
    Result::Type type;
    unsigned status;
    json body;
};

class VexRoute : public ::testing::TestWithParam<RouteCase> {};

// Every case asks for the target "/r?x=1" on connection "conn". So each expected route body
// carries that url.
TEST_P(VexRoute, Answers) {
    const auto& c = GetParam();
    FakeOwner owner;
    owner.rules["VexRoute"] = c.config;
    if (c.snapshot) owner.topology = make_snapshot();
    VexRouteRule rule(owner);
    auto fields = make_fields(c.fields);
    const auto r = rule.get_route({"conn", fields, "/r?x=1"});
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.status);
    EXPECT_EQ(r.get_json(), c.body) << r.get_json().dump();
}

// `kToRep` routes to "MAV.REP". In the snapshot that node is in REPAIR with reserve "mav.rep.r",
// so it shows whether the repair action is applied.
const json kOn = {{"enabled", true}, {"hash", json::array()}, {"routing", json::object()}};
const json kSlave = {{"enabled", true}, {"actionIfRepair", "slave"}};
const json kToRep = {{"masterNode", {{"nodePath", "MAV.REP"}}}};

json refused(const std::string& text) { return {{"error", text}, {"rule", "VexRoute"}}; }
// Expected route body. The cluster is "@" plus the path with dots turned to underscores, so
// "mav.a.b" gives "@mav_a_b". The alias is passed in, and the url is the target used in `Answers`.
json routed(const char* path, const char* alias) {
    std::string cluster = std::string("@") + path;
    for (auto& ch : cluster) ch = ch == '.' ? '_' : ch;
    return {{"alias", alias}, {"cluster", cluster}, {"rule", "VexRoute"}, {"url", "/r?x=1"}};
}

// Several tokens are skipped with 204 and a null body: a disabled rule, a missing or doubled
// field, a token of two parts, and a header whose alg is not "none". Only the exact "slave" action
// sends a REPAIR node to its reserve, while "Slave" keeps the node. A payload with no route for
// the root gives an error, not a skip, even when its third part is "x". The error texts are
// matched exactly as the rule writes them.
INSTANTIATE_TEST_SUITE_P(
    Tokens, VexRoute,
    ::testing::Values(
        RouteCase{"Disabled", {{"enabled", false}}, {{"VEX-ROUTE", token(kToRep)}}, true, Result::Skip, 204, nullptr},
        RouteCase{"NoField", kOn, {}, true, Result::Skip, 204, nullptr},
        RouteCase{"TwoFields", kOn, {{"VEX-ROUTE", token(kToRep)}, {"VEX-ROUTE", token(kToRep)}}, true, Result::Skip, 204, nullptr},
        RouteCase{"TwoParts", kOn, {{"VEX-ROUTE", "abc.def"}}, true, Result::Skip, 204, nullptr},
        RouteCase{"Hs256", kOn, {{"VEX-ROUTE", token(kToRep, R"({"alg":"HS256"})")}}, true, Result::Skip, 204, nullptr},
        RouteCase{"Routes", kOn, {{"VEX-ROUTE", token({{"masterNode", {{"nodePath", "MAV.A.B"}}}})}}, true, Result::Route, 200, routed("mav.a.b", "a.b")},
        RouteCase{"RepairKeptWithoutAction", kOn, {{"VEX-ROUTE", token(kToRep)}}, true, Result::Route, 200, routed("mav.rep", "rep")},
        RouteCase{"RepairKeptWithOtherCase", {{"enabled", true}, {"actionIfRepair", "Slave"}}, {{"VEX-ROUTE", token(kToRep)}}, true, Result::Route, 200, routed("mav.rep", "rep")},
        RouteCase{"RepairToReserve", kSlave, {{"VEX-ROUTE", token(kToRep)}}, true, Result::Route, 200, routed("mav.rep.r", "rep.r")},
        RouteCase{"NormalWithAction", kSlave, {{"VEX-ROUTE", token({{"masterNode", {{"nodePath", "a.b"}}}})}}, true, Result::Route, 200, routed("mav.a.b", "a.b")},
        RouteCase{"ReserveMissing", kSlave, {{"VEX-ROUTE", token({{"masterNode", {{"nodePath", "mav.lost"}}}})}}, true, Result::Error, 404, refused("reserve contour 'mav.gone' not foud")},
        RouteCase{"NodeMissing", kOn, {{"VEX-ROUTE", token({{"masterNode", {{"nodePath", "MAV.NONE"}}}})}}, true, Result::Error, 404, refused("contour 'mav.none' not found in topology")},
        RouteCase{"NoSnapshot", kOn, {{"VEX-ROUTE", token(kToRep)}}, false, Result::Error, 404, refused("topology not loaded")},
        RouteCase{"PayloadWithoutRoot", kOn, {{"VEX-ROUTE", base64(R"({"alg":"none"})") + "." + base64(R"({"routes":{}})") + ".x"}}, true, Result::Error, 404, refused("unsupported route token playload format")},
        RouteCase{"PayloadNodeWithoutPath", kOn, {{"VEX-ROUTE", token({{"masterNode", json::object()}})}}, true, Result::Error, 404, refused("unsupported route token playload format")}),
    [](const auto& info) { return std::string(info.param.name); });

// A numeric "actionIfRepair" makes `get_route` throw the library's type error. The throw is not
// turned into an Error result, so the exception is left to the caller running the chain.
TEST(VexRoute, ActionOfTheWrongTypeReachesTheChainDriver) {
    FakeOwner owner;
    owner.rules["VexRoute"] = {{"enabled", true}, {"actionIfRepair", 1}};
    owner.topology = make_snapshot();
    VexRouteRule rule(owner);
    auto fields = make_fields({{"VEX-ROUTE", token(kToRep)}});
    EXPECT_THROW(rule.get_route({"conn", fields, "/"}), nlohmann::json::type_error);
}

}  // namespace
