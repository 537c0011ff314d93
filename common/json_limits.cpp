#include "common/json_limits.hpp"

#include <string>

namespace json_tools {

namespace {

using nlohmann::json;

// The offset of the array or object that opens level kMaxDepth + 1, or the text's size when
// none does: brackets inside strings are skipped, with their escapes.
std::size_t too_deep_at(std::string_view text) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (ch == '\\')
                escaped = true;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > kMaxDepth) return i;
        } else if ((ch == ']' || ch == '}') && depth > 0) {
            --depth;  // a stray closing bracket is the parser's error to report
        }
    }
    return text.size();
}

// Thrown out of the parser's callback; turned into the library's parse error by the caller,
// which has the text to find the position in.
struct TooDeep {};

}  // namespace

json parse_bounded(std::string_view text) {
    // One pass over the bytes first: a parse with a callback on every event (the library's way
    // to see the depth) cost a ZEB request a tenth of its CPU, for the router's answer alone.
    // Valid JSON nests exactly as its brackets outside strings say, so a text within the bound
    // is read by the plain parser, and only one that passes it takes the callback's way, where
    // a syntax error before the bound is still the library's own error.
    if (too_deep_at(text) == text.size()) return json::parse(text.begin(), text.end());
    // The callback sees the number of arrays and objects around the one being opened.
    const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxDepth)
            throw TooDeep{};
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), bound);
    } catch (const TooDeep&) {
        // The byte count is one-based and includes the bracket, as the library's own positions.
        throw json::parse_error::create(
            101, too_deep_at(text) + 1,
            "syntax error while parsing value - nesting deeper than " + std::to_string(kMaxDepth) + " levels",
            nullptr);
    }
}

}  // namespace json_tools
