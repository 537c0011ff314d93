// The registry's change-notice connection reading one request: the registry role (not
// started) takes the connections of a listener in this process; confgen does nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "config/registry-config.hpp"
#include "network/listener.hpp"
#include "roles/registry.hpp"
#include "server_common.hpp"

namespace {

using nlohmann::json;

uint16_t notice_port() {
    // The role and its listener are built on the first call only; later inputs reuse the cached
    // port. The callback URL carries the free port, and the listener binds to that URL's endpoint,
    // so the port returned is the one where the role accepts connections.
    static const uint16_t port = [] {
        const uint16_t listen = fuzz::free_port();
        const std::string dir = fuzz::scratch_dir();
        const json doc = {{"type", "ZEB"},
                          {"mav_root", "/mav"},
                          {"work_dir", dir},
                          {"pid_file", dir + "/registry.pid"},
                          {"registry",
                           {{"url", "http://127.0.0.1:1"},
                            {"callback_url", "http://127.0.0.1:" + std::to_string(listen) + "/pell/notice"},
                            {"stats", dir + "/notice-stats.json"},
                            {"confgen", "/bin/true"}}}};
        const Config& config = fuzz::load_config(doc, "registry");
        auto* registry = new registry::Registry(config);
        auto& io = registry->get_io();
        // The work guard keeps io.run from returning while nothing is queued, so the detached
        // thread keeps serving between inputs; being static, it outlives the lambda.
        static auto work = boost::asio::make_work_guard(io);
        static auto listener = std::make_shared<framework::Listener>(
            io, [registry](framework::TcpSocket&& socket) { registry->on_accept(std::move(socket)); });
        listener->listen(registry->get_config()->callback_url.endpoint(), 128);
        // The loop runs on a detached thread for the rest of the process, and each accepted socket
        // goes to the role's on_accept.
        std::thread([&io] { io.run(); }).detach();
        return listen;
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const uint16_t port = notice_port();
    fuzz::one_exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
