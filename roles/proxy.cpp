#include "roles/proxy.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "common/strings.hpp"
#include "common/syslog.hpp"
#include "config/router-config.hpp"
#include "network/tcp_session.hpp"
#include "network/tls_session.hpp"
#include "roles/role_server.hpp"
#include "rules/route_answer.hpp"

namespace proxy {

using framework::Syslog;

namespace {
using framework::TcpSession;
using framework::TlsSession;

using framework::iequals;

std::string_view view(boost::string_view s) { return {s.data(), s.size()}; }

// Whether some server of the section is reached over TLS.
bool forwards_over_tls(const config::ProxyConfig& section) {
    return std::any_of(section.upstreams.begin(), section.upstreams.end(), [](const auto& upstream) {
        const auto& servers = upstream.second.servers;
        return std::any_of(servers.begin(), servers.end(),
                           [](const auto& server) { return (server.second.url.proto & framework::Url::kHttps) != 0; });
    });
}

// A request whose body length two readers could take differently: a Transfer-Encoding next to
// a Content-Length, a Transfer-Encoding that does not end in chunked (its body has no length
// at all), or any Transfer-Encoding in HTTP/1.0, which has none (RFC 9112 6.1: its framing is
// faulty, as an HTTP/1.0 hop would read it by other rules). The parser already refuses
// differing or malformed Content-Length values. Such a request is never forwarded, even
// though the forwarded framing is rebuilt anyway.
template <class Parser>
bool is_ambiguous(const Parser& parser) {
    const auto& req = parser.get();
    if (req.find(http::field::transfer_encoding) == req.end()) return false;
    return req.version() < 11 || req.find(http::field::content_length) != req.end() || !parser.chunked();
}

// The Host rules of a request (RFC 9112 3.2) and no credentials in its target: what reaches
// an upstream names one host, and no password lands in its logs.
boost::system::error_code check_request_header(const framework::HttpxClient::request_type& req) {
    using framework::FramingError;
    const auto [first, last] = req.equal_range(http::field::host);
    if (first == last) {
        if (req.version() >= 11) return FramingError::missing_host;
    } else if (std::next(first) != last) {
        return FramingError::repeated_host;
    } else if (!framework::is_valid_host(view(first->value()))) {
        return FramingError::bad_host;
    }
    if (framework::has_userinfo(view(req.target()))) return FramingError::userinfo;
    return {};
}


}  // namespace

// ---- Proxy ----------------------------------------------------------------

Proxy::Proxy(const Config& config, std::string_view name)
    : framework::Process(name), loops_(io, this->name), config_(&config) {
    add_signal(SIGTERM);
}

const config::ProxyConfig* Proxy::get_config() const {
    if (section_) return section_.get();
    // Not opened yet: the section is looked up; the child's configuration never changes,
    // so the document keeps it alive.
    const auto section = config_->get_proxy(name);
    if (!section) throw std::runtime_error("config is unavailable");
    return section.get();
}

void Proxy::open(unsigned loops) {
    section_ = config_->get_proxy(name);
    if (!section_) throw std::runtime_error("config is unavailable");
    zeb_ = iequals(config_->get_gw_type(), "ZEB");
    router_ = config_->get_router();
    // Only the TLS settings this proxy uses are read: reading them says which of their files
    // cannot be read, which is noise for a proxy that never opens them.
    if (section_->listen.proto & framework::Url::kHttps) server_ssl_ = &config_->get_server_ssl();
    if (forwards_over_tls(*section_)) client_ssl_ = &config_->get_client_ssl();

    for (const auto& [key, settings] : section_->upstreams)
        upstreams_.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(settings));
    // The listeners are the loops', which the role holds and which end before it.
    loops_.open(section_->listen.endpoint(), loops,
                [this](framework::TcpSocket&& socket, const net::ip::tcp::endpoint& peer) {
                    on_accept(std::move(socket), peer);
                },
                // A handshake per connection: new ones wait their turn behind those under way.
                section_->listen.proto & framework::Url::kHttps ? 1 : framework::ListenerLoops::Listener::kAcceptBatch,
                framework::ListenerLoops::Spread::kByLoad, std::exchange(sockets, {}));
}

int Proxy::main() {
    open(framework::ListenerLoops::default_count());
    return serve();
}

int Proxy::serve() { return loops_.serve(); }

void Proxy::on_stop() { loops_.stop(); }

void Proxy::on_accept(framework::TcpSocket&& socket, const net::ip::tcp::endpoint& peer) {
    if (get_config()->listen.proto & framework::Url::kHttps) {
        std::make_shared<Worker<TlsSession>>(*this, peer.address(), std::move(socket), get_server_ssl())
            ->accept();
    } else {
        std::make_shared<Worker<TcpSession>>(*this, peer.address(), std::move(socket))->accept();
    }
}

Route Proxy::get_route(boost::string_view target, const net::ip::address& client,
                       std::string_view name) const {
    return route_by_mask(get_config()->locations, upstreams_, view(target), client, name);
}

const Upstream* Proxy::find_upstream(std::string_view key) const {
    const auto it = upstreams_.find(key);
    return it == upstreams_.end() ? nullptr : &it->second;
}

nlohmann::json Proxy::get_status() const {
    nlohmann::json doc = roles::status_fields(*this, *config_);
    doc["objects"] = roles::live_connections();
    add_counters(doc, upstreams_);
    return doc;
}

// ---- Worker ---------------------------------------------------------------

template <class S>
bool Worker<S>::respond(http::status status) {
    return respond(status, std::string());
}

template <class S>
bool Worker<S>::respond(http::status status, const std::string& body) {
    return base_type::respond(status, body, {});
}

template <class S>
void Worker<S>::on_answer(http::status status, bool own) {
    if (own && peer) peer->stats.count_proxy(status);
}

template <class S>
void Worker<S>::on_header(boost::string_view name, boost::string_view value) {
    roles::take_rest_id(this->name, name, value);
}

template <class S>
boost::system::error_code Worker<S>::check_header(const request_type& req) {
    return check_request_header(req);
}

template <class S>
void Worker<S>::on_request(parser_type& parser) {
    if (early_ && peer) {
        forward(peer->url, parser.release());  // routed on its header; the body is in now
        return;
    }
    route(parser);
}

template <class S>
void Worker<S>::on_expect_continue(parser_type& parser) {
    early_ = true;
    route(parser);
}

template <class S>
void Worker<S>::on_routed() {
    if (early_)
        this->continue_body();
    else
        forward(peer->url, this->parser->release());
}

template <class S>
void Worker<S>::route(parser_type& parser) {
    auto& req = parser.get();
    if (is_ambiguous(parser)) {
        Syslog::log(Syslog::kWarning, "%s: ambiguous message length, request refused", this->name);
        respond(http::status::bad_request);
        return;
    }
    // Only chunked is decoded here: a body in other codings is not relayed as plain content.
    if (framework::transfer_codings(req) == framework::Codings::other) {
        respond(http::status::not_implemented);
        return;
    }
    if (req.method() == http::verb::get && iequals(view(req.target()), kStatusTarget)) {
        base_type::respond(http::status::ok, owner->get_status());
        return;
    }
    if (owner->is_zeb()) {
        route_by_router(req);
        return;
    }
    // The masks see, and the server receives, the target with its dot-segments removed, so
    // no target reaches past the mask that let it through.
    std::string target;
    if (!normalize_target(view(req.target()), target)) {
        Syslog::log(Syslog::kWarning, "%s: invalid request target, request refused", this->name);
        respond(http::status::bad_request);
        return;
    }
    const auto [status, chosen] = owner->get_route(target, client_, this->name);
    peer = chosen;
    if (!peer) {
        respond(status);
        return;
    }
    if (view(req.target()) != target) req.target(target);
    on_routed();
}

template <class S>
void Worker<S>::route_by_router(const request_type& req) {
    if (!owner->get_config()->locations.empty())
        Syslog::log(Syslog::kWarning, "%s: all location(s) is skipped for ZEB", this->name);
    const RouterConfig* router = owner->get_router();
    if (!router) {
        Syslog::log(Syslog::kError, "%s: no config for router", this->name);
        respond(http::status::service_unavailable);
        return;
    }
    // The router is asked with the client's request line and fields only; its listener is
    // always plain HTTP.
    request_type query;
    query.base() = req.base();
    query.method(http::verb::get);
    auto client = std::make_shared<framework::HttpClientT<TcpSession>>(this->name, this->get_context());
    client->callback = [self = framework::hold(this)](response_type&& answer) {
        net::dispatch(self->strand, [self, answer = std::move(answer)]() mutable {
            self->on_zeb_route(std::move(answer));
        });
    };
    // A refused router URL is logged by the client; the time limit answers then.
    client->forward(router->listen, std::move(query));
}

template <class S>
void Worker<S>::on_zeb_route(response_type&& answer) {
    // The time limit has answered the client already: its request is not sent anywhere now.
    if (this->is_answered()) return;
    const std::string body = beast::buffers_to_string(answer.body().data());
    const http::status status = answer.result();
    if (status != http::status::ok) {
        if (body.empty())
            respond(status);
        else
            respond(status, body);
        return;
    }
    // A 200 that cannot be used is the router's failure, not the client's success: 502.
    try {
        const std::string cluster = read_route_answer(body);
        if (const Upstream* upstream = owner->find_upstream(cluster)) {
            const auto [decision, chosen] = upstream->get_route(client_, this->name);
            if (chosen) {
                peer = chosen;
                Syslog::log(Syslog::kInfo, "%s: using %s/%s", this->name, cluster.c_str(), peer->url.address.c_str());
                on_routed();
                return;
            }
        }
        Syslog::log(Syslog::kWarning, "%s: unable to route to %s", this->name, cluster.c_str());
        respond(http::status::not_found, body);
    } catch (const std::exception& e) {
        Syslog::log(Syslog::kError, "%s: on_zeb_route: %s", this->name, e.what());
        respond(http::status::bad_gateway, body);
    }
}

template <class S>
void Worker<S>::forward(const framework::Url& url, request_type&& req) {
    std::shared_ptr<framework::HttpxClient> client;
    if (url.proto & framework::Url::kHttps) {
        client = std::make_shared<framework::HttpClientT<TlsSession>>(this->name, this->get_context(),
                                                                      owner->get_client_ssl());
    } else {
        client = std::make_shared<framework::HttpClientT<TcpSession>>(this->name, this->get_context());
    }
    if (framework::expects_continue(req)) req.erase(http::field::expect);
    client->callback = [self = framework::hold(this)](response_type&& res) {
        net::dispatch(self->strand, [self, res = std::move(res)]() mutable {
            self->on_response(std::move(res));
        });
    };
    // A refused server URL is logged by the client; the time limit answers then.
    client->forward(url, std::move(req), this->take_body_pipe());
}

template <class S>
void Worker<S>::on_response(response_type&& res) {
    if (peer) peer->stats.count_upstream(res.result());
    base_type::respond(std::move(res));  // refused after the time limit's answer
}

template <class S>
void Worker<S>::on_timeout() {
    respond(http::status::gateway_timeout);
}

template class Worker<TcpSession>;
template class Worker<TlsSession>;

}  // namespace proxy
