/*
 * Splits a raw HTTP/1.x reply at its first CRLF CRLF and reads the status from fixed offsets. The
 * has helpers search the head with CRLF boundaries around the wanted text.
 */
#include "support/raw_answer.hpp"

namespace testsupport {

RawAnswer::RawAnswer(std::string_view raw) {
    const auto end = raw.find("\r\n\r\n");
    head = std::string(raw.substr(0, end));
    if (end == std::string_view::npos) return;
    body = std::string(raw.substr(end + 4));
    // The status line is checked at fixed places: in "HTTP/1.1 200 OK" the space is at index 8 and
    // the digits are at 9 to 11, giving 200.
    const bool status_line = raw.size() >= 12 && raw.substr(0, 7) == "HTTP/1." && raw[8] == ' ';
    if (!status_line) return;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (raw[i] < '0' || raw[i] > '9') return;
        code = code * 10 + (raw[i] - '0');
    }
    status = code;
}

bool RawAnswer::has(std::string_view field_line) const {
    std::string line = "\r\n";
    line.append(field_line).append("\r\n");
    // A CRLF is added to the end of the head so the last field, which has no CRLF after it in
    // head, can still match. The status line can never match, because no CRLF comes before it.
    return (head + "\r\n").find(line) != std::string::npos;
}

bool RawAnswer::has_name(std::string_view name) const {
    std::string start = "\r\n";
    start.append(name).append(":");
    return head.find(start) != std::string::npos;
}

nlohmann::json RawAnswer::doc() const { return nlohmann::json::parse(body, nullptr, false); }

}  // namespace testsupport
