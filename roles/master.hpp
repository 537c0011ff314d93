#pragma once
// Travine: the master process. It holds the command line, supervises the role processes
// (one per configured role, forked by the pool), holds the pid file and the logger, and
// owns the loaded configuration. Its own event loop only waits for signals: SIGCHLD
// restarts ended children, SIGHUP reloads the configuration and restarts the children,
// SIGTERM and SIGINT stop everything. It also keeps every role's listening sockets, which
// each child of the role inherits: a child that ends leaves the connections in their queues
// to the next one (see ARCHITECTURE.md, "A reload, step by step").
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/application.hpp"
#include "common/pid_file.hpp"
#include "common/process_pool.hpp"
#include "common/syslog.hpp"
#include "config/config.hpp"

class Travine : public framework::Application,
                public framework::ProcessPool,
                public framework::PidFile,
                public framework::Syslog {
public:
    // Opens the logger as "travine" and starts waiting for SIGTERM, SIGINT and SIGHUP.
    Travine();
    // Waits for every child (killing those that stay), then releases the pid file.
    ~Travine() override;

    // Loads the configuration from `path` (kept for every reload); the command-line log
    // options hold over the document's for the whole load. False when the document is
    // missing or empty; a document that cannot be installed throws.
    bool load_config(std::string_view path);
    // Raises the soft limit of open files to the hard one (logged), builds and starts the
    // role processes and runs the master's loop until it stops.
    // 0 after an orderly stop; 1 when the roles could not be started (none configured, or
    // a start failed).
    int run();

    const Config& get_config() const noexcept { return config; }

    void show_help() const;
    void show_version() const;

    void on_hup() override;
    void on_stop() override;
    void on_child_stop(int pid, framework::Process::result_type status) override;
    void on_child_start(framework::Process& process) override;

private:
    // The listening sockets the master keeps for one role: they outlive every child of the
    // role, so a connection in their queues waits for the next child instead of being reset.
    struct Sockets {
        boost::asio::ip::tcp::endpoint endpoint;
        std::vector<int> fds;  // one per loop where the role keeps a queue per loop
        Sockets() = default;
        Sockets(const Sockets&) = delete;
        Sockets& operator=(const Sockets&) = delete;
        ~Sockets();
    };

    // Gives each role the sockets of its address in the configuration now loaded: those it
    // has when the address is the same, else new ones; the ones replaced are closed once
    // the child serving on them has ended. On a reload, an address that cannot be listened
    // on keeps the role on the sockets it has (logged).
    void take_sockets(bool reload);
    // New sockets for the role's address in the current configuration; null when the role
    // has no section or no port (its child then fails as it would) or when a step fails
    // (`error` then says which).
    std::shared_ptr<Sockets> open_sockets(const framework::Process& process, std::string& error) const;
    // Keeps `sockets` until the child `pid` has been reaped (closes them now for none).
    void retire(std::shared_ptr<Sockets> sockets, int pid, bool running);

    std::string config_path;
    Config config;
    std::map<const framework::Process*, std::shared_ptr<Sockets>> sockets;  // by role
    std::vector<std::pair<int, std::shared_ptr<Sockets>>> draining;        // by child pid
};
