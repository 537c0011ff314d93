#pragma once
// Reading JSON that came from the network with a bound on its nesting. The library parses
// without recursion, but dump(), copies, comparisons and the filter's walks recurse once per
// level: a 140 KB body of brackets is enough to overflow a thread's stack there. Every
// document from a peer (notices, registry and topology answers, the router's answer) is read
// through parse_bounded, so nothing deeper than kMaxDepth ever exists in the process.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_tools {

// The deepest nesting of arrays and objects accepted. The documents this system reads nest
// about a dozen levels (a subscription answer's instance is the deepest); 128 leaves room for
// the configuration objects that pass through to confgen, while a recursive walk of that depth
// takes a few tens of KiB of stack, far below any thread's.
inline constexpr std::size_t kMaxDepth = 128;

// Parses `text` as nlohmann::json::parse does, refusing a document that nests more than
// kMaxDepth arrays and objects. Both a text that is not JSON and a deeper one throw the
// library's nlohmann::json::parse_error, so callers handle them as one case; the deeper one's
// text names the byte where the limit was passed.
nlohmann::json parse_bounded(std::string_view text);

}  // namespace json_tools
