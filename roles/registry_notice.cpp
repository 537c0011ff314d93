/*
 * Answers one registry notice per request on the callback address. on_request checks the method,
 * path and body, then either schedules a synchronisation or passes the item to apply. apply runs
 * confgen on the confgen thread with revision 0, so no status report goes to the registry, and
 * answers on the connection's strand once the run has ended.
 */
#include "roles/registry_notice.hpp"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "common/json_limits.hpp"
#include "common/strings.hpp"
#include "common/syslog.hpp"
#include "roles/registry.hpp"

namespace registry {

using framework::Syslog;
using framework::iequals;
using nlohmann::json;
using namespace std::chrono_literals;

Notice::Notice(framework::TcpSocket&& socket, std::shared_ptr<Registry::State> owner)
    : framework::HttpServerT<framework::TcpSession>(std::move(socket), "notice"), role(std::move(owner)) {}

void Notice::on_request(parser_type& parser) {
    const auto& request = parser.get();
    if (request.method() != http::verb::post) {
        respond(http::status::method_not_allowed, {}, {});
        return;
    }
    const auto target = request.target();
    // The path is compared without regard to case; a wrong path gets 400 before the body is
    // parsed.
    if (!iequals(std::string_view(target.data(), target.size()), role->get_config()->callback_url.path)) {
        respond(http::status::bad_request, {}, {});
        return;
    }
    const std::string text = beast::buffers_to_string(request.body().data());
    json body = json_tools::parse_bounded(text);
    // The size is used only by the log lines below.
    const unsigned size = static_cast<unsigned>(text.size());
    const Config& config = role->config;

    // A forced update needs all of these: "custom_objects" as an object holding this gateway type,
    // "node_path" equal to the root, and the header "rs-force-update" exactly "true". If any is
    // missing, the answer is 400.
    if (body.is_object() && body.contains("custom_objects")) {
        const std::string node_path = body.value("node_path", std::string());
        const json& objects = body.at("custom_objects");
        const auto force = request.find("rs-force-update");
        if (!objects.is_object() || !objects.contains(config.get_gw_type()) ||
            node_path != config.get_mav_root() || force == request.end() || force->value() != "true") {
            respond(http::status::bad_request, {}, {});
            return;
        }
        Syslog::log(Syslog::kDebug3, "%s: registry forced update, %u byte(s)", name, size);
        apply(std::move(body), true);
        return;
    }

    // A body without a string "type" or "action" throws out of on_request.
    const std::string type = body.at("type").get<std::string>();
    if (!iequals(type, "DeploymentUnitChangePayload")) {
        respond(http::status::bad_request, {}, {});
        return;
    }
    Syslog::log(Syslog::kDebug3, "%s: registry update, %u byte(s)", name, size);
    const std::string action = body.at("action").get<std::string>();
    if (iequals(action, "DELETED")) {
        apply(std::move(body), false);
        return;
    }
    // Answered 200 before anything runs. Each notice replaces the scheduled synchronisation, so a
    // burst of notices less than 3 seconds apart leads to one query, 3 seconds after the last.
    role->schedule_sync(3s);
    respond(http::status::ok, {}, {});
}

void Notice::apply(json item, bool forced) {
    // The held connection lives in the posted task and then in the strand's handler, so it
    // outlives the run.
    auto self = framework::hold(this);
    role->confgen.post([self, item = std::move(item), forced] {
        // The confgen thread's own buffer, touched only on that thread; call_confgen puts the
        // run's standard-error lines into it.
        std::string& error = self->role->confgen.error;
        bool ok = false;
        std::optional<std::string> failure;  // an item without its unit or subsystem
        try {
            ok = self->role->call_confgen(item, 0, true, error);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A forced update's failure carries the run's error text.
        std::string errors = forced && !ok && !failure ? std::exchange(error, {}) : std::string();
        net::dispatch(self->strand, [self, ok, failure = std::move(failure), errors = std::move(errors), forced] {
            if (failure) {
                // Answered as the server answers an exception out of on_request.
                Syslog::log(Syslog::kError, "%s: %s", self->name, failure->c_str());
                self->respond(std::runtime_error(*failure));
            } else if (ok) {
                self->respond(http::status::ok, {}, {});
            } else if (forced) {
                // After a killed run the body reads {"errors":"confgen hangup..."}.
                json text = json::object();
                text["errors"] = errors;
                // Bytes that are not UTF-8 (confgen may write any) are replaced, not refused.
                self->respond(http::status::service_unavailable,
                              text.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
            } else {
                self->respond(http::status::service_unavailable, {}, {});
            }
        });
    });
}

}  // namespace registry
