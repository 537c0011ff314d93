#include "network/http_server.hpp"

#include <charconv>
#include <cstring>

namespace framework {

template class HttpServerT<TcpSession>;
template class HttpServerT<TlsSession>;

std::size_t own_head(char* out, std::size_t space, http::status status, std::size_t length,
                     boost::string_view content_type) {
    char* at = out;
    char* const end = out + space;
    const auto put = [&](std::string_view text) {
        if (static_cast<std::size_t>(end - at) < text.size()) return false;
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        return true;
    };
    const unsigned code = static_cast<unsigned>(status);
    const char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                            static_cast<char>('0' + code % 10)};
    const auto reason = http::obsolete_reason(status);
    char size[24];
    const auto [size_end, size_error] = std::to_chars(size, size + sizeof size, length);
    const bool fits = put("HTTP/1.1 ") && put({digits, 3}) && put(" ") && put({reason.data(), reason.size()}) &&
                      put("\r\nContent-Type: ") && put({content_type.data(), content_type.size()}) &&
                      put("\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: ") &&
                      put({size, static_cast<std::size_t>(size_end - size)}) && put("\r\n\r\n");
    return fits && size_error == std::errc() ? static_cast<std::size_t>(at - out) : 0;
}

}  // namespace framework
