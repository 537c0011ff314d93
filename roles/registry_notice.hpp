#pragma once
// The registry role's change-notice server: one connection on the callback address.
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "network/http_server.hpp"
#include "network/namespaces.hpp"
#include "network/tcp_session.hpp"

namespace registry {

class Registry;

// One connection on the callback address: takes one notice from the registry and answers it.
// A forced update or a deletion is applied at once with confgen; any other change notice
// schedules a synchronisation 3 seconds later.
class Notice : public framework::HttpServerT<framework::TcpSession> {
public:
    Notice(framework::TcpSocket&& socket, const Registry& registry);

protected:
    void on_request(parser_type& parser) override;

private:
    // Runs confgen for `item` (a forced update or a deletion) on the confgen thread and answers
    // on the strand once it has run; the run holds the connection until then.
    void apply(nlohmann::json item, bool forced);

    const Registry& registry;
};

}  // namespace registry
