#pragma once
// The registry role's change-notice server: one connection on the callback address.
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "network/http_server.hpp"
#include "network/namespaces.hpp"
#include "network/tcp_session.hpp"
#include "roles/registry.hpp"

namespace registry {

// One connection on the callback address: takes one notice from the registry and answers it.
// A forced update or a deletion is applied at once with confgen; any other change notice
// schedules a synchronisation 3 seconds later. The connection holds the role's state, so a
// run it has asked for never outlives what it uses.
class Notice : public framework::HttpServerT<framework::TcpSession> {
public:
    Notice(framework::TcpSocket&& socket, std::shared_ptr<Registry::State> role);

protected:
    void on_request(parser_type& parser) override;

private:
    // Runs confgen for `item` (a forced update or a deletion) on the confgen thread and answers
    // on the strand once it has run; the run holds the connection until then.
    void apply(nlohmann::json item, bool forced);

    const std::shared_ptr<Registry::State> role;
};

}  // namespace registry
