/*
 * Runs tasks on one background thread that drives its own io_context. post() starts the thread
 * lazily, and stop() joins it. Both do this under the mutex, so a start and a stop never overlap.
 * Each task holds a work guard on the role's loop until it has run.
 */
#include "roles/confgen_thread.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/syslog.hpp"

namespace registry {

using framework::Syslog;

void ConfgenThread::stop() {
    std::lock_guard guard(lock);
    if (!thread.joinable()) return;
    // Dropping the guard lets run() return once the queue is empty.
    work.reset();
    thread.join();
}

void ConfgenThread::post(std::function<void()> task) {
    {
        std::lock_guard guard(lock);
        if (!thread.joinable()) {
            context.restart();  // a thread stopped before has left the context stopped
            work.emplace(context.get_executor());
            thread = std::thread([this] { context.run(); });
        }
    }
    net::post(context, [task = std::move(task), busy = net::make_work_guard(loop)] {
        try {
            task();
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "confgen: %s", e.what());
        }
    });
}

}  // namespace registry
