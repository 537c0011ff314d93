/*
 * Builds the 503 answer that the client's callback gets in place of any failed request.
 */
#include "network/httpx_client.hpp"

namespace framework {

HttpxClient::response_type made_up_failure() {
    // Beast writes HTTP/1.1 as version 11.
    HttpxClient::response_type res{http::status::service_unavailable, 11};
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::connection, "close");
    res.content_length(0);
    return res;
}

}  // namespace framework
