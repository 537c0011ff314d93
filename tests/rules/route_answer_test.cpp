// The router's answer body: written as the JSON writer would write it, read back by the proxy
// as its parsed document would be, and a written route always reads back as its cluster.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_limits.hpp"
#include "rule_fixture.hpp"
#include "rules/route_answer.hpp"

namespace {

using namespace rules_test;
using nlohmann::json;

TEST(RouteAnswer, AnswerWithInvalidUtf8IsStillSent) {
    // A field value echoed into an error text, and a raw target in a route.
    FakeOwner owner;
    owner.topology = make_snapshot();
    owner.rules["VexForceNode"] = {{"enabled", true}};
    VexForceNodeRule rule(owner);

    auto fields = make_fields({{"VEX-FORCE-NODE", "bad\xff\xfe"}});
    auto refused = rule.get_route({"conn", fields, "/"});
    ASSERT_EQ(refused.type, Result::Error);
    EXPECT_THROW(refused.get_json().dump(), nlohmann::json::type_error);
    const auto body = write_route_answer(refused);
    EXPECT_EQ(json::parse(body), json({{"error", "contour 'bad\xEF\xBF\xBD\xEF\xBF\xBD' not found in topology"},
                                       {"rule", "VexForceNode"}}));

    auto good = make_fields({{"VEX-FORCE-NODE", "mav.a.b"}});
    auto routed = rule.get_route({"conn", good, "/p\xc3"});
    ASSERT_EQ(routed.type, Result::Route);
    EXPECT_EQ(json::parse(write_route_answer(routed))["url"], "/p\xEF\xBF\xBD");
    // Compact, members in byte order.
    auto plain = rule.get_route({"conn", good, "/p"});
    EXPECT_EQ(write_route_answer(plain),
              R"({"alias":"a.b","cluster":"@mav_a_b","rule":"VexForceNode","url":"/p"})");
    EXPECT_EQ(write_route_answer(Result(Result::Skip)), "null");
}

TEST(RouteAnswer, AnswerTextIsTheJsonWritersByteForByte) {
    // Plain text is written directly, anything the writer escapes or checks goes through it:
    // both must give the same bytes.
    for (const std::string text : {"", "plain text", "del\x7f", "quote \" here", "back\\slash",
                                   "tab\there", "nl\n", "ctl\x01", "caf\xc3\xa9", "bad\xff"}) {
        SCOPED_TRACE(text);
        const Result refused(Result::Error, text, boost::beast::http::status::forbidden);
        EXPECT_EQ(write_route_answer(refused),
                  refused.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    Result routed(Result::Route, "mav.a.b", boost::beast::http::status::ok);
    routed.json["weight"] = 3;  // not a string: the writer's
    EXPECT_EQ(write_route_answer(routed), R"({"cluster":"@mav_a_b","weight":3})");
}

// Every route a rule writes reads back as its cluster, whatever the text of its members; an
// error answer names no cluster and is refused.
TEST(RouteAnswer, WrittenRouteReadsBackAsItsCluster) {
    FakeOwner owner;
    owner.topology = make_snapshot();
    owner.rules["VexForceNode"] = {{"enabled", true}};
    VexForceNodeRule rule(owner);
    const struct {
        const char* node;
        const char* target;
    } routes[] = {
        {"mav.a.b", "/p"},
        {"mav.n1", "/q?x=1&y=\"quoted\""},
        {"mav.rep.r", "/back\\slash\ttab"},
        {"mav.a.b", "/p\xc3"},   // not UTF-8: replaced by the writer
        {"other.x", "/caf\xc3\xa9"},  // no alias, UTF-8 beyond ASCII
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(std::string(r.node) + " " + r.target);
        auto fields = make_fields({{"VEX-FORCE-NODE", r.node}});
        const Result routed = rule.get_route({"conn", fields, r.target});
        ASSERT_EQ(routed.type, Result::Route);
        const std::string body = write_route_answer(routed);
        EXPECT_EQ(read_route_answer(body), routed.json.at("cluster").get<std::string>()) << body;
    }

    auto unknown = make_fields({{"VEX-FORCE-NODE", "mav.none"}});
    const Result refused = rule.get_route({"conn", unknown, "/"});
    ASSERT_EQ(refused.type, Result::Error);
    EXPECT_THROW(read_route_answer(write_route_answer(refused)), std::exception);
    EXPECT_THROW(read_route_answer(write_route_answer(Result(Result::Skip))), std::exception);
}

// The reader takes what the parsed document would give: the last of a repeated key counts,
// members of nested values are not the route's, and anything but an object with string
// "cluster" and "url" is refused, a document nested beyond the bound among them.
TEST(RouteAnswer, ReadsTheAnswerAsItsDocument) {
    const std::string deepest(json_tools::kMaxDepth - 1, '[');
    const std::string closes(json_tools::kMaxDepth - 1, ']');
    const struct {
        std::string body;
        std::optional<std::string> cluster;  // nothing: refused
    } cases[] = {
        {R"({"cluster":"@root_a","url":"/"})", "@root_a"},
        {R"({"url":"/","cluster":"@root_a","rule":"zeb-host","alias":"a"})", "@root_a"},
        {R"({"cluster":5,"cluster":"@root_a","url":"/"})", "@root_a"},
        {R"({"cluster":"@root_a","cluster":5,"url":"/"})", std::nullopt},
        {R"({"meta":{"cluster":5,"url":[1]},"cluster":"@root_a","url":"/"})", "@root_a"},
        {R"({"meta":{"cluster":"@root_a","url":"/"}})", std::nullopt},
        {R"([{"cluster":"@root_a","url":"/"}])", std::nullopt},
        {R"({"cluster":"@root_a","url":["/"]})", std::nullopt},
        {R"({"cluster":"@root_a"})", std::nullopt},
        {R"({"cluster":"@root_a","url":"/"} x)", std::nullopt},
        {R"({"error":"contour 'x' not found in topology","rule":"VexForceNode"})", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {R"({"cluster":"@root_a","url":"/","x":)" + deepest + closes + "}", "@root_a"},
        {R"({"cluster":"@root_a","url":"/","x":)" + deepest + "[]" + closes + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        if (c.cluster) {
            EXPECT_EQ(read_route_answer(c.body), *c.cluster);
        } else {
            EXPECT_THROW(read_route_answer(c.body), std::exception);
        }
    }
    // Too deep is refused as a text that is not JSON, in the words of the full parse.
    EXPECT_THROW(read_route_answer(cases[std::size(cases) - 1].body), json::parse_error);
}

}  // namespace
