#pragma once
// The escaping of a log message's control bytes. Arguments carry text from peers, files and
// children (unit codes, error lines, node paths); a line feed among it would start a forged
// line in every sink, so each control byte is written as \n, \r, \t or \xHH and one message
// stays one line.
#include <cstddef>

namespace framework {

inline bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// Whether the first `length` bytes of `text` hold a control byte (below 0x20, or 0x7f).
// Inline: every line written is scanned, and most hold none.
inline bool has_control(const char* text, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i)
        if (is_control(static_cast<unsigned char>(text[i]))) return true;
    return false;
}

// Copies `text` into `out` (room for `capacity` bytes, terminator included) with every
// control byte escaped. An escape that does not fit whole is left out with everything after
// it. Returns the length written.
std::size_t escape_controls(const char* text, std::size_t length, char* out, std::size_t capacity) noexcept;

}  // namespace framework
