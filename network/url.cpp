/*
 * Parses a URL into scheme bits, host, port and path, then resolves the host into IPv4 socket
 * addresses that endpoint() and endpoints() turn into Asio TCP endpoints. parse() first calls
 * parse_proto(), which resets the port to the scheme's default; a port written in the URL then
 * replaces it. The host is then either read as a dotted-quad literal or looked up with
 * getaddrinfo. For a literal, a reverse look-up may refill host. is_address_literal() rereads the
 * stored text, and encode() works on its argument alone.
 */
#include "network/url.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/strings.hpp"

namespace framework {
namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    // Case-insensitive; a text shorter than the prefix never matches.
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The port's value as strtol reads it, but only from a leading digit and only when it
// fits a TCP/UDP port; 0 otherwise.
int port_value(const std::string& port) {
    // strtol stops at the first non-digit, so "80x" reads as 80, while "+80" or " 80" give 0.
    if (port.empty() || !std::isdigit(static_cast<unsigned char>(port[0]))) return 0;
    errno = 0;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    // ERANGE catches digit runs too long for a long; 0 is also the answer every caller treats as
    // invalid.
    if (errno == ERANGE || value < 1 || value > 65535) return 0;
    return static_cast<int>(value);
}

}  // namespace

boost::asio::ip::tcp::endpoint Url::endpoint(const sockaddr_in& address) {
    // sockaddr_in keeps address and port in network byte order, and Asio takes them in host order.
    return {boost::asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

std::string_view Url::parse_proto(std::string_view rest) {
    port.clear();
    proto = 0;
    for (const Protocol& row : k_protocols) {
        // Each scheme needs at least one character after its "://".
        if (rest.size() < row.scheme.size() + 4) continue;
        if (!iequals_prefix(rest, row.scheme)) continue;
        rest.remove_prefix(row.scheme.size());
        if (rest.substr(0, 3) != "://") return {};
        proto = row.id;
        if (proto == kHttp || proto == kHttps) proto |= kTcp;
        // tcp and udp have an empty default, which port_value reads as 0, so their URLs need a
        // written port to be valid.
        port = row.default_port;
        return rest.substr(3);
    }
    return {};
}

bool Url::is_valid() const {
    return proto != 0 && (!host.empty() || !address.empty()) && port_value(port) != 0;
}

bool Url::parse(std::string_view input) {
    text = input;
    // Every derived field is cleared so a reused Url keeps nothing from an earlier parse; port and
    // proto are reset in parse_proto.
    host.clear();
    address.clear();
    path.clear();
    addr = {};
    addrs.clear();

    std::string_view rest = parse_proto(text);
    if (rest.empty()) return false;

    size_t stop = 0;
    size_t colon = std::string_view::npos;
    for (; stop < rest.size() && rest[stop] != '/'; ++stop) {
        if (rest[stop] == ':') colon = stop;
    }
    if (colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1, stop - colon - 1);
    }
    if (host.empty()) host = rest.substr(0, stop);
    path = rest.substr(stop);

    const int port_number = port_value(port);
    if (proto == 0 || host.empty() || port_number == 0) return false;

    const uint16_t net_port = htons(static_cast<uint16_t>(port_number));
    in_addr literal{};
    // Only a full dotted quad passes inet_pton, and such a host never reaches the resolver.
    const bool is_literal = ::inet_pton(AF_INET, host.c_str(), &literal) == 1;
    if (is_literal) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = net_port;
        sa.sin_addr = literal;
        addrs.push_back(sa);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
        addrinfo* result = nullptr;
        // A failed look-up leaves addrs empty, which the check below handles.
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0) {
            for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
                // Ensures the memcpy below reads a whole sockaddr_in.
                if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
                sockaddr_in sa;
                std::memcpy(&sa, ai->ai_addr, sizeof(sa));
                sa.sin_port = net_port;
                // Drops an address already kept, so the order is the first one seen.
                bool seen = false;
                for (const sockaddr_in& known : addrs)
                    seen = seen || known.sin_addr.s_addr == sa.sin_addr.s_addr;
                if (!seen) addrs.push_back(sa);
            }
            ::freeaddrinfo(result);
        }
    }
    if (addrs.empty()) return is_valid();  // unresolved: still valid, no address

    // endpoint() and address use only this first address.
    addr = addrs.front();
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof(dotted));
    address = dotted;

    if (is_literal) {
        // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric form, so a literal
        // without a reverse name, or whose name is "localhost", ends with an empty host.
        host.clear();
        char name[NI_MAXHOST] = {};
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), name,
                          sizeof(name), nullptr, 0, NI_NAMEREQD) == 0 &&
            ::strcasecmp(name, "localhost") != 0) {
            host = name;
        }
    }
    return is_valid();
}

std::string Url::encode(std::string_view input) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(input.size());
    // Only the listed bytes are escaped; '/', '?', '#' and bytes above 0x7F pass through
    // unchanged.
    for (const char ch : input) {
        switch (ch) {
            case ' ':
            case '~':
            case '"':
            case '>':
            case '<':
            case '%':
            case '\0': {
                // Unsigned, so the nibble split works on any byte: a space becomes "%20" and '~'
                // becomes "%7E".
                const auto byte = static_cast<unsigned char>(ch);
                out += '%';
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
                break;
            }
            default:
                out += ch;
        }
    }
    return out;
}

std::vector<boost::asio::ip::tcp::endpoint> Url::endpoints() const {
    std::vector<boost::asio::ip::tcp::endpoint> out;
    if (addrs.empty()) {
        out.push_back(endpoint());
    } else {
        for (const auto& sa : addrs) out.push_back(endpoint(sa));
    }
    return out;
}

bool Url::is_address_literal() const {
    if (address.empty()) return false;
    // An empty host with an address means parse cleared a literal host and found no reverse name
    // for it.
    if (host.empty()) return true;
    // The host exactly as written, before any port: an address literal whose reverse name has
    // replaced `host` is still one.
    std::string_view t = text;
    const auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return false;
    t.remove_prefix(scheme_end + 3);
    t = t.substr(0, t.find('/'));
    const auto colon = t.rfind(':');
    if (colon != std::string_view::npos && colon > 0) t = t.substr(0, colon);
    return t == address;
}

}  // namespace framework
