#include "roles/confgen_thread.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/syslog.hpp"

namespace registry {

using framework::Syslog;

void ConfgenThread::start() {
    if (thread.joinable()) return;
    work.emplace(context.get_executor());
    thread = std::thread([this] { context.run(); });
}

void ConfgenThread::stop() {
    if (!thread.joinable()) return;
    work.reset();
    thread.join();
}

void ConfgenThread::post(std::function<void()> task) {
    net::post(context, [task = std::move(task), busy = net::make_work_guard(loop)] {
        try {
            task();
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "confgen: %s", e.what());
        }
    });
}

}  // namespace registry
