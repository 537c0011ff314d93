/*
 * Splits a token at its dots and decodes each piece from base64 in place, but only when there are
 * exactly three. is_valid checks that header and payload are non-empty and that the header names
 * algorithm "none", and caches that answer. get hands out the decoded payload only when the token
 * is valid.
 */
#include "rules/jwt.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <exception>

#include "common/json_limits.hpp"
#include "common/strings.hpp"

namespace {

constexpr int8_t kNotBase64 = -1;

// Built at compile time: 'A'-'Z' map to 0-25, 'a'-'z' to 26-51, digits to 52-61, '+' to 62 and '/'
// to 63, and every other byte to kNotBase64.
constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = kNotBase64;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<int8_t>(i);
        t['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
}

// Indexed by the byte as unsigned, so bytes above 0x7f are simply outside the alphabet.
constexpr std::array<int8_t, 256> kDecode = make_table();

}  // namespace

// Each dot ends a piece, so "a.b.c" gives three, "a..b" gives three with an empty middle, and a
// token without dots gives one; any other count stays undecoded and is_valid refuses it.
Jwt::Jwt(std::string_view token) {
    parts.reserve(3);
    size_t start = 0;
    for (;;) {
        size_t dot = token.find('.', start);
        if (dot == std::string_view::npos) {
            parts.emplace_back(token.substr(start));
            break;
        }
        parts.emplace_back(token.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() == 3)
        for (auto& p : parts) p = base64_decode(p);
}

std::string Jwt::base64_decode(std::string_view text) {
    // Decoded straight into the result: one allocation, no scratch copy.
    std::string out;
    // Each full group of four characters yields three bytes and a tail yields at most two, so six
    // characters reserve 6 and yield 4.
    out.resize(text.size() / 4 * 3 + 3);
    size_t n = 0;
    uint32_t bits = 0;
    int k = 0;  // characters in the current group
    for (char ch : text) {
        int8_t v = kDecode[static_cast<unsigned char>(ch)];
        // Decoding stops at the first byte outside the alphabet, so padding and anything after it
        // are ignored.
        if (v == kNotBase64) break;  // '=' is outside the alphabet too
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++k == 4) {
            out[n++] = static_cast<char>(bits >> 16);
            out[n++] = static_cast<char>(bits >> 8);
            out[n++] = static_cast<char>(bits);
            bits = 0;
            k = 0;
        }
    }
    // A tail of two characters holds 12 bits, whose top 8 form one byte; three hold 18 bits,
    // giving two bytes; a lone character's 6 bits make no byte and are dropped.
    if (k == 2) {
        out[n++] = static_cast<char>(bits >> 4);
    } else if (k == 3) {
        out[n++] = static_cast<char>(bits >> 10);
        out[n++] = static_cast<char>(bits >> 2);
    }
    out.resize(n);
    return out;
}

nlohmann::json Jwt::get_header() const {
    // The header is the client's: its nesting is bounded like any document from a peer.
    return json_tools::parse_bounded(parts.empty() ? std::string_view() : std::string_view(parts[0]));
}

bool Jwt::is_signature_valid() const {
    try {
        const auto header = get_header();
        const auto typ = header.value("typ", std::string());
        // An absent or empty typ passes; any other must equal JWT ignoring case.
        if (!typ.empty() && !framework::iequals(typ, "JWT")) {
            last_error = "in token header field 'typ' is " + typ + " but expected JWT";
            return false;
        }
        const auto alg = header.at("alg").get<std::string>();
        if (!framework::iequals(alg, "none")) {
            last_error = "encryption algorithm " + alg + " is not supported for route token";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        last_error = e.what();
    } catch (...) {
        last_error = "unknow error";
    }
    return false;
}

bool Jwt::is_valid() const {
    // 0 means not yet checked, 1 valid and 2 invalid; the first call decides and later calls reuse
    // the result.
    if (validity == 0) {
        bool ok = parts.size() == 3 && !parts[0].empty() && !parts[1].empty() &&
                  is_signature_valid();
        validity = ok ? 1 : 2;
    }
    return validity == 1;
}

std::string_view Jwt::get() const {
    return is_valid() ? std::string_view(parts[1]) : std::string_view();
}

std::string_view Jwt::get_signature() const {
    return parts.size() == 3 ? std::string_view(parts[2]) : std::string_view();
}
