#include "network/session.hpp"

#include <charconv>
#include <cstring>

#include "network/tcp_socket.hpp"
#include "network/tls_stream.hpp"

namespace framework {

static_assert(Stream<TcpSocket>);
static_assert(Stream<TlsStream>);

template class Session<TcpSocket>;
template class Session<TlsStream>;

bool no_live_sessions() { return Session<TcpSocket>::count_ == 0 && Session<TlsStream>::count_ == 0; }

void format_name(char (&name)[kSessionNameSize], std::string_view base, std::size_t count) {
    char text[sizeof name + 24];
    std::size_t size = std::min(base.size(), sizeof name - 1);
    std::memcpy(text, base.data(), size);
    text[size++] = '(';
    size = static_cast<std::size_t>(std::to_chars(text + size, text + sizeof text - 1, count).ptr - text);
    text[size++] = ')';
    size = std::min(size, sizeof name - 1);
    std::memcpy(name, text, size);
    name[size] = '\0';
}

}  // namespace framework
