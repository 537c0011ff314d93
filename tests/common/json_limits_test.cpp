/*
 * Checks parse_bounded against json::parse. Documents nested up to kMaxDepth parse to the same
 * value. One level deeper is refused with parse_error 101 at the byte of the first over-deep
 * bracket. Text the library itself rejects keeps the library's own message, even when it also
 * nests too deep further on. Brackets inside strings do not count toward the depth.
 */
#include "common/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json_tools::kMaxDepth;
using json_tools::parse_bounded;
using nlohmann::json;

// `levels` nested arrays around `inner`.
std::string arrays(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` nested objects, each the member "a" of the one around it, around `inner`.
std::string objects(std::size_t levels, const std::string& inner = "1") {
    std::string text;
    // Each level adds the five characters {"a":, so the brace opening level i+1 sits at 1-based
    // byte 5i+1, which the refused_at values below rely on.
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + inner + std::string(levels, '}');
}

// What the library itself says about `text`, or "" when it parses.
std::string library_error(const std::string& text) {
    // Only the parse_error matters here; the parsed value is discarded.
    try {
        const json parsed = json::parse(text);
    } catch (const json::parse_error& e) {
        return e.what();
    }
    return "";
}

struct DepthCase {
    const char* what;
    std::string text;
    bool accepted;
    std::size_t refused_at;  // the byte the error names when refused
};

TEST(JsonLimits, NestingUpToTheLimitIsReadAndOneMoreIsRefusedAsNotJson) {
    // The brackets in the string literal do not count, so the depth is 1 + (kMaxDepth - 1) =
    // kMaxDepth. The size is 13 + 2 * (kMaxDepth - 1) + 1 = 2 * kMaxDepth + 12, so the next case's
    // first over-deep bracket, at byte 13 + kMaxDepth, is size - kMaxDepth + 1.
    const std::string deep_in_text = R"(["[[[{{\"[", )" + arrays(kMaxDepth - 1) + "]";
    // refused_at counts bytes from 1. For kMaxDepth 128, the mixed case puts 64 objects (320
    // bytes) before 65 arrays, so level 129 opens at 320 + 64 + 1 = 385. Both 70000-level cases
    // are refused at the same byte, before any closing or missing bracket is reached.
    const std::vector<DepthCase> cases = {
        {"arrays at the limit", arrays(kMaxDepth), true, 0},
        {"arrays one deeper", arrays(kMaxDepth + 1), false, kMaxDepth + 1},
        {"objects at the limit", objects(kMaxDepth), true, 0},
        {"objects one deeper", objects(kMaxDepth + 1), false, 5 * kMaxDepth + 1},
        {"arrays and objects mixed, one deeper", objects(kMaxDepth / 2, arrays(kMaxDepth / 2 + 1)), false,
         5 * (kMaxDepth / 2) + kMaxDepth / 2 + 1},
        {"brackets inside strings do not count", deep_in_text, true, 0},
        {"brackets inside strings, then one deeper", R"(["[[[{{\"[", )" + arrays(kMaxDepth) + "]", false,
         deep_in_text.size() - kMaxDepth + 1},
        {"seventy thousand levels", arrays(70000), false, kMaxDepth + 1},
        {"seventy thousand unclosed levels", std::string(70000, '['), false, kMaxDepth + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            EXPECT_EQ(parse_bounded(c.text), json::parse(c.text));
            continue;
        }
        try {
            (void)parse_bounded(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const json::parse_error& e) {
            EXPECT_EQ(e.id, 101);
            EXPECT_EQ(e.byte, c.refused_at);
            // The message names 128 levels, so these expectations hold only while kMaxDepth is
            // 128.
            EXPECT_EQ(std::string(e.what()), "[json.exception.parse_error.101] parse error at byte " +
                                                 std::to_string(c.refused_at) +
                                                 ": syntax error while parsing value - nesting deeper than 128 levels");
        }
    }
}

// Whatever the library refuses is refused with the library's own words, even when it also nests
// too deep further on: the first fault found is the one named.
TEST(JsonLimits, TextThatIsNotJsonKeepsTheLibrarysError) {
    const std::vector<std::string> texts = {"",           "not json",   "{\"a\":",  "[1,]",
                                            "{\"a\" 1}",   "[1] 2",      "\"open",   "x" + arrays(kMaxDepth + 1),
                                            "[1," + arrays(10) + "}" + arrays(kMaxDepth + 1)};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string expected = library_error(text);
        // Each text must really be rejected by the library, or the comparison below would prove
        // nothing.
        ASSERT_FALSE(expected.empty());
        try {
            (void)parse_bounded(text);
            ADD_FAILURE() << "accepted";
        } catch (const json::parse_error& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

TEST(JsonLimits, ShallowDocumentsAreReadAsTheLibraryReadsThem) {
    for (const std::string text : {"5", "null", "\"s\"", "[]", "{}", R"({"b": [1, {"c": null}], "a": "x\u00e9"})",
                                   R"( [ {"a" : 1} , 2 ] )"})
        EXPECT_EQ(parse_bounded(text), json::parse(text)) << text;
}

}  // namespace
