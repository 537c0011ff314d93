#pragma once
// The registry role's confgen thread: runs the tasks queued on it one at a time, in the order
// they were queued, so that a confgen run (up to 9 seconds) never holds the role's event loop.
// Each queued task keeps that loop at work until it has returned, so the answer or report it
// hands back to the loop still goes out before the loop ends. The thread starts with the first
// task: a task queued on a thread that never ran would hold the loop at work for ever.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "network/namespaces.hpp"

namespace registry {

class ConfgenThread {
public:
    // `loop` is the role's event loop, which must outlive this object.
    explicit ConfgenThread(net::io_context& loop) : loop(loop) {}
    ~ConfgenThread() { stop(); }
    ConfgenThread(const ConfgenThread&) = delete;
    ConfgenThread& operator=(const ConfgenThread&) = delete;

    // Lets the queued tasks finish and joins the thread; nothing for one that never started.
    // Called once nothing queues any more (the loop has ended).
    void stop();
    // Queues `task` behind every task queued before it, starting the thread if it does not run.
    // An exception out of the task is logged. Any thread.
    void post(std::function<void()> task);

    // The error text of the runs, reused by every one of them; touched on the thread only.
    std::string error;

private:
    net::io_context& loop;
    net::io_context context{1};
    std::mutex lock;  // the thread's start and stop
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
};

}  // namespace registry
