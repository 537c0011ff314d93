#include "roles/master.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <memory>

#include "common/process.hpp"
#include "common/strings.hpp"
#include "config/proxy-config.hpp"
#include "config/registry-config.hpp"
#include "config/router-config.hpp"
#include "config/topology_merger-config.hpp"
#include "network/listener.hpp"
#include "network/listener_loops.hpp"
#include "network/url.hpp"
#include "roles/proxy.hpp"
#include "roles/registry.hpp"
#include "roles/router.hpp"
#include "roles/topology_merger.hpp"

#ifndef TRAVINE_REVISION
#define TRAVINE_REVISION "unknown"
#endif

Travine::Travine() : framework::Syslog("travine", 9) {
    wait_for_signals({SIGTERM, SIGINT, SIGHUP});
}

Travine::~Travine() {
    wait();
    unlock();
}

bool Travine::load_config(std::string_view path) {
    if (config_path.empty()) {
        // The command line's log options hold over the document's for the whole of every load
        // (applied in the load, in place of the document's), so that no line of a load, nor of
        // a reload under -D, goes where the document says instead.
        LogOptions options;
        if (get_option<bool>("log", false)) options.redirect = std::string(get_option<std::string_view>("log", {}));
        if (get_option<bool>("level", false)) options.level = std::string(get_option<std::string_view>("level", {}));
        config.set_log_options(std::move(options));
        config_path = path;
        // A daemon changes its working directory: a reload must still read the file it was
        // started with.
        char cwd[PATH_MAX];
        if (!config_path.empty() && config_path.front() != '/' && ::getcwd(cwd, sizeof cwd) != nullptr)
            config_path = std::string(cwd) + "/" + config_path;
    }
    return config.load(config_path);
}

int Travine::run() {
    update_pid();
    // Before the roles are forked: they inherit it.
    const framework::OpenFiles files = framework::raise_open_files();
    if (files.error.empty())
        log(kInfo, "open files: limit %llu", files.limit);
    else
        log(kWarning, "open files: limit %llu, not raised: %s", files.limit, files.error.c_str());
    // Roles join the pool in a fixed order, so their keys (and start order) are stable.
    if (config.get_router()) add(std::make_unique<routing::Router>(config));
    if (config.get_registry()) add(std::make_unique<registry::Registry>(config));
    if (config.get_topology_merger())
        add(std::make_unique<topology_merging::TopologyMerger>(config));
    for (const auto& [name, section] : config.get_proxies())
        add(std::make_unique<proxy::Proxy>(config, name));
    take_sockets(false);
    if (!start()) {
        // No role runs: a failure, and a service manager must read it as one.
        log(kWarning, "can not start process(es)");
        stop();
        io.run();
        return 1;
    }
    io.run();  // an error of the loop itself reaches main as a system error
    return 0;
}

void Travine::show_help() const {
    std::puts(
        "\nUsage:\n"
        "-D, --daemon\t\tUnix daemon mode\n"
        "-c, --config=<File>\tUsing specified config File\n"
        "-L, --level=<Level>\tUsing log Level: notice, info, debug[2..5], all\n"
        "-l, --log=<File>\tRedirect logging to File, empty for stderr\n"
        "-v, --version\t\tShow program version\n"
        "-h, --help\t\tShow this screen\n");
}

void Travine::show_version() const {
    std::puts("travine " TRAVINE_VERSION " (revision " TRAVINE_REVISION ")");
}

void Travine::on_hup() {
    log(kNotice, "HUP received");
    try {
        // A failed or empty load keeps the previous configuration and the running children.
        if (!load_config(config_path)) return;
        take_sockets(true);
        restart();
    } catch (const std::exception& e) {
        log(kError, "config: %s", e.what());
        if (!config.get_load_failure().empty()) log(kError, "config: %s", config.get_load_failure().c_str());
    } catch (...) {
        log(kError, "config: unknown error");
    }
}

void Travine::on_stop() {
    log(kNotice, "shutting down");
    stop();
    // The children stop accepting on their SIGTERM: nothing takes a new connection any more.
    sockets.clear();
    draining.clear();
}

void Travine::on_child_stop(int pid, framework::Process::result_type status) {
    const int s = status.status;
    const char* word = "completed";
    if (WIFSTOPPED(s))
        word = "stopped";
    else if (WIFSIGNALED(s))
        word = WTERMSIG(s) == SIGHUP ? "reloaded" : WTERMSIG(s) == SIGKILL ? "killed" : "crashed";
    log(kWarning, "* process(%u): %s, code(%d)", static_cast<unsigned>(pid), word, status.get());
    // The sockets of an address a reload has left: nobody serves on them any more.
    std::erase_if(draining, [pid](const auto& held) { return held.first == pid; });
}

// ---- the listening sockets of the roles ----------------------------------------------

Travine::Sockets::~Sockets() {
    for (const int fd : fds) ::close(fd);
}

namespace {

// The address a role listens on and how many queues it keeps there, as the configuration
// now loaded says; port 0 when the role has no section.
std::pair<net::ip::tcp::endpoint, unsigned> wanted(const Config& config, const framework::Process& process) {
    // A queue per loop: the loops are as many as the CPUs this process may use, which the child
    // inherits (ListenerLoops::default_count).
    const unsigned per_loop = framework::ListenerLoops::default_count();
    if (dynamic_cast<const routing::Router*>(&process) != nullptr) {
        const auto section = config.get_router();
        if (!section) return {};
        // A ZEB router's loops keep a queue each, as they do on their own (ListenerLoops::Spread).
        const bool by_cpu = framework::iequals(config.get_gw_type(), "ZEB");
        return {section->listen.endpoint(), by_cpu ? per_loop : 1U};
    }
    if (dynamic_cast<const registry::Registry*>(&process) != nullptr) {
        const auto section = config.get_registry();
        return section ? std::pair{section->callback_url.endpoint(), 1U} : std::pair<net::ip::tcp::endpoint, unsigned>{};
    }
    if (dynamic_cast<const topology_merging::TopologyMerger*>(&process) != nullptr) {
        const auto section = config.get_topology_merger();
        return section ? std::pair{section->listen.endpoint(), 1U} : std::pair<net::ip::tcp::endpoint, unsigned>{};
    }
    // A plain proxy faces the most clients at once: a queue per loop holds that many times more
    // of them (every loop serves every queue). An HTTPS proxy keeps one: its loops take one
    // connection a turn, and with a queue each a loop started a handshake for each queue a turn,
    // which doubled the p99 of its handshakes.
    const auto section = config.get_proxy(process.name);
    if (!section) return {};
    return {section->listen.endpoint(), section->listen.proto & framework::Url::kHttps ? 1U : per_loop};
}

std::string text_of(const net::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

std::shared_ptr<Travine::Sockets> Travine::open_sockets(const framework::Process& process,
                                                        std::string& error) const {
    const auto [endpoint, count] = wanted(config, process);
    if (endpoint.port() == 0) return nullptr;
    auto opened = std::make_shared<Sockets>();
    opened->endpoint = endpoint;
    for (unsigned i = 0; i < count; ++i) {
        boost::system::error_code ec;
        const char* step = "";
        const int fd = framework::open_listening_socket(endpoint, framework::ListenerLoops::Listener::kBacklog, ec, step);
        if (fd < 0) {
            error = std::string(step) + " " + text_of(endpoint) + ": " + ec.message();
            return nullptr;
        }
        opened->fds.push_back(fd);
    }
    return opened;
}

void Travine::retire(std::shared_ptr<Sockets> held, int pid, bool running) {
    if (held && running && pid > 0) draining.emplace_back(pid, std::move(held));
}

void Travine::take_sockets(bool reload) {
    for (framework::Process* process : list()) {
        // The router and the proxies hand over to their next child at once; the registry role
        // (its statistics file, its subscription) and the merger (its cache files) do not.
        process->overlaps = dynamic_cast<const routing::Router*>(process) != nullptr ||
                            dynamic_cast<const proxy::Proxy*>(process) != nullptr;
        auto& held = sockets[process];
        const net::ip::tcp::endpoint endpoint = wanted(config, *process).first;
        // The same address keeps its sockets, and with them the shape they were opened with.
        if (held && held->endpoint == endpoint) continue;
        std::string error;
        auto opened = open_sockets(*process, error);
        if (!opened && !error.empty() && reload && held) {
            log(kError, "config: %s: %s, still listening on %s", process->name.c_str(), error.c_str(),
                text_of(held->endpoint).c_str());
            continue;
        }
        retire(std::move(held), process->pid, process->running == 1);
        held = std::move(opened);
    }
}

void Travine::on_child_start(framework::Process& process) {
    auto& held = sockets[&process];
    // A role whose address could not be listened on before is given another try; when it
    // fails again the child tries itself and says why.
    std::string error;
    if (!held && !is_stop_) held = open_sockets(process, error);
    process.sockets = held ? held->fds : std::vector<int>{};
    process.foreign.clear();
    for (const auto& [owner, other] : sockets)
        if (other && other != held) process.foreign.insert(process.foreign.end(), other->fds.begin(), other->fds.end());
    for (const auto& [pid, other] : draining)
        if (other != held) process.foreign.insert(process.foreign.end(), other->fds.begin(), other->fds.end());
}
