#pragma once
// An HTTP/1.x answer as a test client read it off the wire (raw_exchange, RawClient), split
// where the tests look at it, so no test file parses status lines itself.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testsupport {

struct RawAnswer {
    RawAnswer() = default;
    // `raw` is everything read, from the first byte. Without the blank line that ends the
    // head, everything is `head` (for the failure message), with status 0 and no body; without
    // a status line ("HTTP/1.x" and three digits) the status is 0.
    explicit RawAnswer(std::string_view raw);

    int status = 0;
    std::string head;  // status line and fields, without the blank line's CRLF CRLF
    std::string body;  // every byte after the head, as it came (chunks not decoded)

    // True when the head holds the line `field_line` ("Name: value") exactly.
    bool has(std::string_view field_line) const;
    // True when the head holds a field named `name` (exact case).
    bool has_name(std::string_view name) const;
    // The body as JSON; discarded (is_discarded()) when it is not JSON.
    nlohmann::json doc() const;
};

}  // namespace testsupport
