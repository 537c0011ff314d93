/*
 * Tests TopologyParser. A parameterized table of answers checks the result of parse() and a part
 * of the error text, including the 128-level nesting limit. Further tests check that a component
 * the filter cannot turn into a contour is logged and skipped. Others check that get() hands over
 * both the contours and the root and leaves the parser empty for the next parse, and that a filter
 * with no children finds nothing.
 */
#include "topology/topology-parser.hpp"

#include <gtest/gtest.h>

#include "common/json_filter.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;

// Reads the merged envelope and any service answer in the same shape.
const char* kEnvelopeFilter = R"([{"components":[{"filter":{".className":"FIELD","set":{
    ".path":".nodePath",".parent":".parentCode",".slave":"reserveNode/nodePath",
    ".weight":".loadPercent",".mode":".currentMode",".type":".type",
    ".timestamp":".lastSwitchTime"}}}]}])";

// Takes "mode" from the component itself, so a component without it cannot become a contour.
const char* kLooseFilter = R"([{"components":[{"filter":{"set":{
    ".path":".nodePath",".weight":".loadPercent",".type":".type"}}}]}])";

// Compiles the given filter text into a root whose children the parser runs.
struct Compiled {
    explicit Compiled(const char* text) { root.add_next(json::parse(text), ""); }
    json_tools::filter::Node root;
};

// One FIELD component in NORMAL mode with parent "p.c", an empty slave and a null switch time; the
// path is used exactly as given.
std::string component(const char* path, int weight = 1) {
    return json{{"className", "FIELD"}, {"nodePath", path}, {"parentCode", "p.c"},
                {"reserveNode", {{"nodePath", ""}}}, {"loadPercent", weight},
                {"currentMode", "NORMAL"}, {"type", "ACTIVE"}, {"lastSwitchTime", nullptr}}
        .dump();
}

// One row of the table: the answer text, whether parse() must succeed, and a part of the expected
// error.
struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part;  // a part of the error text when not ok
};

class TopologyParserTable : public ::testing::TestWithParam<ParseCase> {};

// Every case also checks the parser's name. A success must leave the error empty and yield
// contours; a failure must carry the expected text.
TEST_P(TopologyParserTable, Parses) {
    const auto& c = GetParam();
    Compiled filter(kEnvelopeFilter);
    TopologyParser parser(filter.root, "p");
    EXPECT_EQ(parser.name, "TopologyParser");
    EXPECT_EQ(parser.parse(c.text), c.ok) << parser.error;
    if (c.ok) {
        EXPECT_TRUE(parser.error.empty());
        EXPECT_FALSE(parser.contours.empty());
    } else {
        EXPECT_NE(parser.error.find(c.error_part), std::string::npos) << parser.error;
    }
}

// The component path is upper case; the filter still accepts it as a contour.
const std::string kGoodBody = R"({"components":[)" + component("P.A") + "]}";

// A good answer whose body also holds `levels` nested arrays: the envelope and the body add two.
std::string with_nesting(std::size_t levels) {
    return R"({"success":true,"body":{"components":[)" + component("P.A") + R"(],"extra":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}}";
}

// with_nesting(126) reaches 126 + 2 = 128 levels and is accepted, while 127 reaches 129 and is
// refused. The empty object, empty array and null are rejected before success is read. A
// non-boolean success, or a non-empty array or scalar document, makes value() throw.
INSTANTIATE_TEST_SUITE_P(
    TopologyParser, TopologyParserTable,
    ::testing::Values(
        ParseCase{"Good", R"({"success":true,"body":)" + kGoodBody + "}", true, ""},
        ParseCase{"EmptyObject", "{}", false, "json is empty"},
        ParseCase{"EmptyArray", "[]", false, "json is empty"},
        ParseCase{"Null", "null", false, "json is empty"},
        ParseCase{"NoSuccess", R"({"body":)" + kGoodBody + "}", false, "unsuccessful status"},
        ParseCase{"SuccessFalse", R"({"success":false,"body":)" + kGoodBody + "}", false,
                  "unsuccessful status"},
        ParseCase{"NoBody", R"({"success":true})", false, "key 'body' not found"},
        ParseCase{"SuccessNotBoolean", R"({"success":"yes","body":{}})", false,
                  "type must be boolean, but is string"},
        ParseCase{"NonEmptyArray", "[1]", false, "cannot use value() with array"},
        ParseCase{"Scalar", "5", false, "cannot use value() with number"},
        ParseCase{"NotJson", "{\"success\":", false, "parse error"},
        // Nothing may nest deeper than 128 levels: a deeper answer is refused as one that is
        // not JSON, before anything walks it.
        ParseCase{"NestedToTheLimit", with_nesting(126), true, ""},
        ParseCase{"NestedOneLevelDeeper", with_nesting(127), false,
                  "parse error at byte 339: syntax error while parsing value - nesting deeper than 128 levels"},
        ParseCase{"NestedSeventyThousandLevels", with_nesting(70000), false, "nesting deeper than 128 levels"},
        ParseCase{"NoComponentsMember", R"({"success":true,"body":{}})", false,
                  "key 'components' not found"},
        ParseCase{"NothingAccepted",
                  R"({"success":true,"body":{"components":[{"className":"OTHER"}]}})", false,
                  "nothing found"},
        ParseCase{"EmptyComponents", R"({"success":true,"body":{"components":[]}})", false,
                  "nothing found"}),
    [](const auto& info) { return std::string(info.param.name); });

// The loose filter reads "mode" from the component. The first component lacks it, so it is logged
// and skipped, while the second still makes the parse succeed. This runs in a child so the log can
// be captured.
TEST(TopologyParser, SkipsAComponentThatIsNoContour) {
    std::string log = testsupport::capture_child_log([] {
        Compiled filter(kLooseFilter);
        TopologyParser parser(filter.root, "p");
        const char* text = R"({"success":true,"body":{"components":[
            {"nodePath":"p.bad","loadPercent":1,"type":"ACTIVE"},
            {"nodePath":"p.good","loadPercent":2,"type":"ACTIVE","mode":"REPAIR"}]}})";
        if (!parser.parse(text)) ::_exit(3);
        if (parser.contours.size() != 1 || parser.contours.front().path != "p.good" ||
            parser.contours.front().mode != Contour::REPAIR)
            ::_exit(4);
    });
    EXPECT_NE(log.find("add to list: "), std::string::npos) << log;
    EXPECT_NE(log.find("key 'mode' not found"), std::string::npos) << log;
}

// get() moves both the contours and the root into the snapshot and clears them, so alias "a" still
// resolves in the snapshot. The next parse starts from an empty list, and the hash on cluster "c"
// picks p.a because p.b has weight 0.
TEST(TopologyParser, GetHandsOverAndSecondParseStartsEmpty) {
    Compiled filter(kEnvelopeFilter);
    TopologyParser parser(filter.root, "p");
    const std::string two = R"({"success":true,"body":{"components":[)" + component("p.a", 3) +
                            "," + component("p.b", 0) + "]}}";
    ASSERT_TRUE(parser.parse(two));
    auto snapshot = parser.get();
    EXPECT_TRUE(parser.contours.empty());
    EXPECT_TRUE(parser.root.empty());
    ASSERT_EQ(snapshot->get_contours().size(), 2u);
    ASSERT_NE(snapshot->get_by_path("a"), nullptr);  // the root was handed over too
    EXPECT_EQ(snapshot->get_by_path("a")->weight, 3);
    EXPECT_EQ(snapshot->get_by_hash("c", "k"), std::optional<std::string_view>("p.a"));

    const std::string one = R"({"success":true,"body":{"components":[)" + component("p.z") + "]}}";
    ASSERT_TRUE(parser.parse(one));
    ASSERT_EQ(parser.contours.size(), 1u);
    EXPECT_EQ(parser.contours.front().path, "p.z");
}

// A filter root with no children runs nothing, so even a good answer yields "nothing found".
TEST(TopologyParser, FilterWithoutChildrenFindsNothing) {
    Compiled filter("[]");
    TopologyParser parser(filter.root, "p");
    EXPECT_FALSE(parser.parse(R"({"success":true,"body":{"components":[)" + component("p.a") + "]}}"));
    EXPECT_EQ(parser.error, "nothing found");
}

}  // namespace
