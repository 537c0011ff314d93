#pragma once
// framework::HttpxClient: the interface of one outgoing HTTP request, over whichever transport
// (HttpClientT implements it, network/http_client.hpp).
//
// The owner builds the client (always through std::make_shared), sets `callback` and calls
// `send` or `forward`, one request at a time. A call that returns true ends in exactly one call
// of `callback`: with the server's complete answer, or for any failure with a made-up 503
// (HTTP/1.1, "Cache-Control: no-store", "Connection: close", empty body). The exceptions: a URL
// the client refuses (the call returns false) and a `cancel` while the host is looked up or the
// connection is made; neither ever reaches `callback`.
//
// Connecting may take 10 seconds, writing the request and reading the answer another 10. The
// request asks the server to close, and the answer is taken when the connection ends (or when
// the time runs out), not when it is complete.
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/beast/http.hpp>
#include <boost/utility/string_view.hpp>

#include "network/body_pipe.hpp"
#include "network/namespaces.hpp"
#include "network/url.hpp"

namespace framework {

class HttpxClient {
public:
    using response_type = http::response<http::dynamic_body>;
    using request_type = http::request<http::dynamic_body>;
    using fields_type = std::list<std::pair<boost::string_view, boost::string_view>>;

    // Receives the answer; set by the owner before `send` or `forward`.
    std::function<void(response_type&&)> callback;

    virtual ~HttpxClient() = default;

    // Builds a new request (method, the URL's path percent-encoded as target, "/" for
    // an empty path, `version` 10 or 11, `body`, then `fields` in order, each replacing
    // a field of its name) and sends it. Logs the request line and fields at level 9.
    // False, without any further call, when the URL is not a usable http(s) URL.
    virtual bool send(http::verb verb, const Url& url, std::string_view body, fields_type&& fields,
                      int version) = 0;
    // Sends a request made by the caller as it is; `url` says only where to connect.
    // HTTP/1.1 requests get "Host" and "Connection: close", an HTTP/1.0 request's
    // Connection field becomes "close"; the length fields are recomputed from the body and
    // `tail`, the rest of the body kept in a pipe (it follows the body's bytes: over plain TCP
    // straight from the pipe, over TLS read into the body first). Logs no request line. The
    // relay's call: a client's first request starts inside this call when the caller runs on
    // the client's loop, and a connection made at once carries the request in the same turn
    // of the loop.
    virtual bool forward(const Url& url, request_type&& req, BodyPipe&& tail) = 0;
    bool forward(const Url& url, request_type&& req) { return forward(url, std::move(req), BodyPipe()); }
    // Abandons the request. While the host is looked up or the connection is made (or
    // before the request has even started: `send` from inside `callback`, then
    // `cancel`), the callback is then never called; during the exchange it gets the
    // complete answer if one was read, else the made-up 503. May be called from any
    // thread.
    virtual void cancel(boost::system::error_code ec) = 0;

    // A JSON body: appends "Content-Type: application/json" to `fields` and sends the
    // compact dump (a null document as "{}").
    template <class T, class = std::enable_if_t<!std::is_convertible_v<const T&, std::string_view>>>
    bool send(http::verb verb, const Url& url, const T& body, fields_type&& fields, int version) {
        fields.emplace_back("Content-Type", "application/json");
        const std::string text = body.is_null() ? std::string("{}") : body.dump();
        return send(verb, url, std::string_view(text), std::move(fields), version);
    }
};

// A 503 made up for a request that failed: HTTP/1.1, "Cache-Control: no-store",
// "Connection: close", empty body.
HttpxClient::response_type made_up_failure();

}  // namespace framework
