#pragma once
// The registry role: keeps this gateway's deployment-unit configuration in step with the
// PELL registry. It subscribes to the registry's change notices for this gateway instance
// and renews the subscription before it expires, fetches the deployment units that changed
// since the last one applied, applies each by running confgen (killed after 9 seconds) and
// reports the outcome back, and takes the notices that the registry posts to its callback
// address.
//
// Threads: the role's event loop runs on two threads: the subscription, the queries and their
// answers, the timers and the notice connections. confgen runs on one thread of its own, one
// run at a time in the order they were asked for (a synchronisation's whole batch is one
// task), and enforces its 9-second limit there, so the loop keeps serving while a run takes
// its time. What the handlers share (the instance identity, the subscription and the timers)
// is a State object of the role's, held by each handler that uses it and changed only on its
// strand; the statistics keep a small lock of their own, never held across a run.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "config/config.hpp"
#include "config/registry-config.hpp"
#include "network/http_client.hpp"
#include "network/listener.hpp"
#include "network/namespaces.hpp"
#include "network/timer.hpp"
#include "roles/confgen_thread.hpp"
#include "roles/registry_protocol.hpp"
#include "roles/registry_stats.hpp"

namespace registry {

class Notice;

class Registry : public framework::Process {
public:
    using response_type = framework::HttpxClient::response_type;
    using socket_type = framework::TcpSocket;

    static constexpr std::chrono::seconds kConfgenLimit{9};

    // The process "registry", stopped by SIGTERM. `config` must outlive the role.
    explicit Registry(const Config& config);
    ~Registry() override;

    // Listens on the callback address, subscribes with the uuid of the stats file, runs the
    // event loop on two threads and confgen on a third until the loop runs out of work (a
    // run keeps it at work until it has ended), then writes the stats file and returns 0. Throws when the registry section is off, when the callback address cannot
    // be listened on and when the stats file or its "uuid" is unusable.
    int main() override;
    // SIGTERM: closes the listener, cancels the pending renewal and unsubscribes. A pending
    // delayed synchronisation and its confgen runs still run.
    void on_stop() override;

    // The registry section of the configuration; null only when the section is off.
    const RegistryConfig* get_config() const;
    // "uuid" of the synchronisation statistics, empty when absent; loads the stats file on
    // first use and throws for statistics that are not an object or a uuid that is no string.
    std::string get_last_uuid() const;

    // A new change-notice connection.
    void on_accept(socket_type&& socket);
    // Sends the subscription (PATCH) for the instance `uuid`; the answer goes to on_subscribe.
    void subscribe(std::string_view uuid);
    // Takes the instance uuid, the subscription id (32 bits) and its expiry (64 bits) from the
    // answer, starts a synchronisation when the uuid is new and schedules the renewal (5
    // seconds after a failure, which includes a number that its type cannot hold), unless the
    // role is stopping.
    void on_subscribe(response_type&& answer);
    // Deletes the current subscription; nothing while there is none.
    void unsubscribe();

    // With a positive delay schedules a synchronisation (replacing one already scheduled);
    // with 0 sends the deployment-unit query at once. Throws for statistics that are not an
    // object or a "sync_time" that is no number of 64 bits.
    void sync(std::chrono::seconds delay) const;
    // Applies the units of a query's answer in order, as one task of the confgen thread, and
    // then records the newest modification time and the uuid in the statistics. A "total" that is no number of 32 bits
    // throws before anything is applied; a unit whose modification time is no number of 64
    // bits is skipped.
    void on_sync(response_type&& answer) const;
    // Reports one unit's outcome to the registry; moves `error` (cut to at most 4095 bytes,
    // never inside a UTF-8 character) into the report, leaving it empty.
    void set_status(const std::string& subsystem, const std::string& unit, int64_t revision, bool ok,
                    std::string& error) const;
    // Runs confgen for one deployment unit (a deletion or an update) with the unit's JSON on
    // its standard input; kills it after 9 seconds. Called on the confgen thread only; the
    // caller owns `error`, which gets the run's standard-error lines ("confgen hangup" first after a kill). A
    // non-zero revision sends a status report. Throws, before starting anything, for an item
    // without its unit or subsystem, or with one that holds a NUL byte. Whether confgen exited
    // with status 0.
    bool call_confgen(const nlohmann::json& item, int64_t revision, bool last, std::string& error) const;

private:
    friend class Notice;  // holds the State of the role that accepted it

    // What the role's handlers share, and the work on it. Each handler holds it (a shared
    // pointer, or a weak one for a timer), never the role. The instance identity, the
    // subscription and the timers are touched on `strand` only: work that comes from
    // elsewhere (a client's answer, a timer, a confgen run's report, the SIGTERM hook) is
    // dispatched onto it first. The statistics keep their own lock, as sync(0) reads them on
    // whichever thread asks; confgen's runs and their error text stay on the confgen thread.
    class State : public std::enable_shared_from_this<State> {
    public:
        State(net::io_context& io, const Config& config);

        const RegistryConfig* get_config() const;

        // The operations of the role's public interface, callable from any thread unless
        // said otherwise; those that touch the strand's members dispatch onto it.
        void on_accept(socket_type&& socket);
        void subscribe(std::string_view instance_uuid);
        void on_subscribe(response_type&& answer);
        // Cancels the pending renewal and unsubscribes.
        void stop();
        void unsubscribe();
        // A synchronisation `delay` (positive) from now, replacing one already scheduled.
        void schedule_sync(std::chrono::seconds delay);
        // Sends the deployment-unit query at once; throws as Registry::sync(0) does.
        void sync_now();
        void on_sync(response_type&& answer);
        // On the confgen thread; the report goes out from the strand, with the uuid.
        void set_status(Status&& status);
        // On the confgen thread.
        bool call_confgen(const nlohmann::json& item, int64_t revision, bool last, std::string& error);

        const Config& config;
        net::io_context& io;  // the role's event loop, which runs every handler of the state
        net::strand<net::io_context::executor_type> strand;
        SyncStats statistics;
        // Every confgen run, from main's start of the event loop to its end.
        ConfgenThread confgen;

        // On the strand. The timers are made by main before the loop runs: a role that never
        // ran schedules nothing.
        std::unique_ptr<framework::Timer> subscribe_timer;
        std::unique_ptr<framework::Timer> sync_timer;
        int32_t subscription_id = 0;
        std::string uuid;

    private:
        // on_subscribe and unsubscribe, on the strand.
        void take_subscription(response_type& answer);
        void unsubscribe_here();
        // on_sync's batch, on the confgen thread: the first `total` units of `data`, in order.
        void apply_batch(const nlohmann::json& data, std::int32_t total);
    };

    std::shared_ptr<framework::Listener> listener;
    // Made with the role; handlers hold it, not the role.
    std::shared_ptr<State> state;
};

}  // namespace registry
