/*
 * Instantiates the client over both transports and judges whether a request fits one minimum-size
 * TCP segment.
 */
#include "network/http_client.hpp"

namespace framework {

template class HttpClientT<TcpSession>;
template class HttpClientT<TlsSession>;

bool fits_one_segment(const HttpxClient::request_type& req) {
    constexpr std::size_t kMinSegment = 536;
    std::size_t size = req.method_string().size() + req.target().size() + 16 + req.body().size();
    for (const auto& field : req) {
        size += field.name_string().size() + field.value().size() + 4;
        // Returns early once the running total passes the limit.
        if (size > kMinSegment) return false;
    }
    return size <= kMinSegment;
}


}  // namespace framework
