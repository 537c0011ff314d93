/*
 * Copies text into a bounded buffer with each control byte replaced by a two- or four-character
 * escape, always ending it with a terminator.
 */
#include "common/log_escape.hpp"

#include <cstring>

namespace framework {

std::size_t escape_controls(const char* text, std::size_t length, char* out, std::size_t capacity) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escape[4];
        std::size_t width = 1;
        if (!is_control(c)) {
            escape[0] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            escape[0] = '\\';
            escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            width = 2;
        } else {
            escape[0] = '\\';
            escape[1] = 'x';
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 0xf];
            width = 4;
        }
        // The check is >= rather than > so one byte stays for the terminator: with capacity 8 and
        // n 4, a four-byte escape gives 8 >= 8 and the copy stops at 4 bytes.
        if (n + width >= capacity) break;
        std::memcpy(out + n, escape, width);
        n += width;
    }
    out[n] = '\0';
    return n;
}

}  // namespace framework
