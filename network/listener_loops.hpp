#pragma once
// The event loops a role serves its connections on: the process's own loop and one more loop
// per further thread, each with listeners of its own on the one endpoint (see Spread for how
// the connections reach them). A connection lives on the loop that accepted it, with its timers
// and its outgoing requests, so the loops share no lock; only one thread runs each loop. Used
// by the router, the topology merger and the proxies.
//
// Each loop also keeps a heartbeat: a timer due every second while the listeners are open.
// Asio re-arms its timer descriptor whenever a new wait becomes the loop's earliest one; a
// connection's limit (seconds away) never does while a sooner heartbeat is pending, so a
// loop whose connections come and go one at a time pays no system call for their timers. The
// heartbeat also gives back the memory of a burst of connections once none is left
// (common/idle_memory).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/listener.hpp"
#include "network/namespaces.hpp"

namespace framework {

class ListenerLoops {
public:
    using Listener = framework::Listener;
    // Runs on the loop that accepted the socket; `peer` is the remote end as accept reported it.
    using Callback = std::function<void(TcpSocket&& socket, const net::ip::tcp::endpoint& peer)>;

    // How the connections of the endpoint reach the loops.
    enum class Spread {
        // Every loop takes connections from every accept queue: every free loop is woken for a
        // new connection and one of them takes it, so no loop sits idle while another has
        // connections waiting (with a queue per loop and the kernel's hash, the loop dealt the
        // most connections set the pace and the p99). The queues are the sockets handed over
        // (the kernel's hash spreads the connections over them: each holds Listener::kBacklog
        // connections at most, and net.core.somaxconn), else one. For clients on other CPUs
        // or machines.
        kByLoad,
        // A queue per listener (SO_REUSEPORT). When the loops keep to their CPUs (serve), each
        // listener carries its loop's CPU: a connection made on one of those CPUs (a role of
        // this machine over loopback) goes to the loop on that CPU, which serves it without
        // waking another one; connections from elsewhere are spread by the kernel's hash.
        kByCpu,
    };

    // `main` is the process's own loop (it also carries the signals and whatever else the role
    // put on it); `name` is the process name of the "%s: run: %s" lines. Both must outlive the
    // object.
    ListenerLoops(net::io_context& main, const std::string& name);
    ~ListenerLoops();
    ListenerLoops(const ListenerLoops&) = delete;
    ListenerLoops& operator=(const ListenerLoops&) = delete;

    // As many loops as the CPUs the process may run on (its affinity mask); else as many as
    // the machine reports hardware threads, 4 when it reports none.
    static unsigned default_count();

    // Opens `count` loops (at least one), the first the main loop, and their accept queues on
    // `endpoint` with a backlog of Listener::kBacklog (kByLoad: one; kByCpu: one for each
    // loop), served as `spread` says. Throws what
    // Listener::listen and Listener::listen_with throw (a port of 0, a failed bind); the
    // listeners opened before stay and serve() serves them. Called once.
    // `accept_batch`: Listener::accept_batch of each listener.
    // `sockets`: listening sockets to serve instead of opening any (those the master keeps for
    // the role; `endpoint` is then not looked at), a queue each. kByLoad: every loop serves
    // every one of them. kByCpu: loop i serves socket i; with fewer sockets than loops the
    // further loops share the queue of socket i modulo their number, and with more, there is
    // a loop for each. The loops own the descriptors from here on (every one of them, also
    // when this throws).
    void open(const net::ip::tcp::endpoint& endpoint, unsigned count, Callback callback,
              int accept_batch = Listener::kAcceptBatch, Spread spread = Spread::kByLoad,
              const std::vector<int>& sockets = {});

    // Runs every further loop on a thread of its own and the main loop on the calling thread,
    // each until it has run out of work, and joins them. An exception out of a loop is logged
    // ("%s: run: %s") and that loop goes on, so no listener is ever left unserved; a loop that
    // gets no thread has its listener closed. Returns 0.
    int serve();

    // Stops accepting (and the heartbeats) on every loop; callable from any thread.
    // Connections under way finish.
    void stop();

    static constexpr std::chrono::seconds kHeartbeat{1};
    // The period of the heartbeats opened after it is set (tests make it short).
    std::chrono::nanoseconds heartbeat = kHeartbeat;

    // The loops.
    std::size_t size() const { return listeners_.size(); }

private:
    net::io_context& main_;
    const std::string& name_;
    // Declared before the listeners, so they outlive what runs on them.
    std::vector<std::unique_ptr<net::io_context>> loops_;
    // Per loop, the main loop's first, its listeners: one for each queue it serves.
    std::vector<std::vector<std::shared_ptr<Listener>>> listeners_;
    // One per loop, in the listeners' order; each touched on its own loop only.
    std::vector<std::unique_ptr<net::steady_timer>> heartbeats_;
    // Set by stop() before it cancels the heartbeats: a beat whose expiry was already queued
    // when the cancel came runs with success, and must not arm again.
    std::atomic<bool> stopping_{false};
    Callback callback_;
    Spread spread_ = Spread::kByLoad;
};

}  // namespace framework
