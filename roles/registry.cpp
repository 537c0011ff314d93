#include "roles/registry.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "common/syslog.hpp"
#include "roles/registry_notice.hpp"

namespace registry {

using framework::Syslog;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Client = framework::HttpClientT<framework::TcpSession>;

constexpr std::size_t kLineLimit = 4096;
constexpr std::int64_t kShortLeaseMs = 10000;
constexpr std::int64_t kShortLeaseSecs = 300;

int clamp_int(std::int64_t v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

bool send_json(Client& client, http::verb verb, const framework::Url& url, const json& body) {
    const std::string text = body_text(body);
    framework::HttpxClient::fields_type fields;
    fields.emplace_back("Content-Type", "application/json");
    return client.send(verb, url, std::string_view(text), std::move(fields), 11);
}

// Appends the lines of a run's standard error to `error`, each with its line feed, and logs
// them when the run failed. Lines of at most kLineLimit bytes; a line feed ends one and is not
// kept, a longer line comes in pieces, and an empty line ends the text.
void take_lines(const std::string& collected, bool ok, const std::string& name, std::string& error) {
    std::size_t at = 0;
    while (at < collected.size()) {
        const std::size_t start = at;
        std::size_t length = 0;
        while (length < kLineLimit && at < collected.size()) {
            if (collected[at++] == '\n') break;
            ++length;
        }
        if (length == 0) break;
        const std::string_view line(collected.data() + start, length);
        if (!ok) Syslog::log(Syslog::kError, "%s: %.*s", name.c_str(), static_cast<int>(line.size()), line.data());
        error.append(line);
        error += '\n';
    }
}

}  // namespace

Registry::Registry(const Config& settings)
    : framework::Process("registry"), state(std::make_shared<State>(io, settings)) {
    add_signal(SIGTERM);
}

// The confgen thread ends before the role lets go of its state: a task ending there must never
// be the one that destroys it, and the thread with it.
Registry::~Registry() { state->confgen.stop(); }

const RegistryConfig* Registry::get_config() const { return state->get_config(); }

std::string Registry::get_last_uuid() const {
    return state->statistics.with([](const json& stats) -> std::string {
        // at() makes statistics that are not an object fail with the library's error.
        if (!stats.is_object() || stats.contains("uuid")) return stats.at("uuid").get<std::string>();
        return {};
    });
}

int Registry::main() {
    // The section is held by the settings, which a role process never replaces.
    const RegistryConfig* section = get_config();
    if (section == nullptr) throw std::runtime_error("registry section is off");
    state->statistics.set_path(section->stats);

    listener = std::make_shared<framework::Listener>(
        io, [owner = std::weak_ptr<State>(state)](socket_type&& socket) {
            if (const auto held = owner.lock()) held->on_accept(std::move(socket));
        });
    // Before the loop runs: its threads see them made.
    state->subscribe_timer = std::make_unique<framework::Timer>(io);
    state->sync_timer = std::make_unique<framework::Timer>(io);

    if (sockets.empty()) {
        listener->listen(section->callback_url.endpoint(), framework::Listener::kBacklog);
    } else {
        // The socket the master keeps for the role: notices posted while no registry role
        // accepts wait in its queue.
        for (std::size_t i = 1; i < sockets.size(); ++i) ::close(sockets[i]);
        listener->listen_on(std::exchange(sockets, {}).front());
    }
    subscribe(get_last_uuid());
    run(2);
    // Each run kept the loop at work until it had ended: none is left now.
    state->confgen.stop();
    state->statistics.write();
    return 0;
}

void Registry::on_stop() {
    if (listener) listener->stop();
    state->stop();
}

void Registry::on_accept(socket_type&& socket) { state->on_accept(std::move(socket)); }

void Registry::subscribe(std::string_view instance_uuid) { state->subscribe(instance_uuid); }

void Registry::on_subscribe(response_type&& answer) { state->on_subscribe(std::move(answer)); }

void Registry::unsubscribe() { state->unsubscribe(); }

void Registry::sync(std::chrono::seconds delay) const {
    if (delay.count() > 0)
        state->schedule_sync(delay);
    else
        state->sync_now();
}

void Registry::on_sync(response_type&& answer) const { state->on_sync(std::move(answer)); }

void Registry::set_status(const std::string& subsystem, const std::string& unit, int64_t revision, bool ok,
                          std::string& error) const {
    state->set_status(Status{subsystem, unit, revision, ok, std::move(error)});
    error.clear();
}

bool Registry::call_confgen(const json& item, int64_t revision, bool last, std::string& error) const {
    return state->call_confgen(item, revision, last, error);
}

Registry::State::State(net::io_context& loop, const Config& settings)
    : config(settings), io(loop), strand(net::make_strand(loop)), confgen(loop) {}

const RegistryConfig* Registry::State::get_config() const { return config.get_registry().get(); }

void Registry::State::on_accept(socket_type&& socket) {
    std::make_shared<Notice>(std::move(socket), shared_from_this())->accept();
}

void Registry::State::subscribe(std::string_view instance_uuid) {
    const RegistryConfig* section = get_config();
    auto client = std::make_shared<Client>("subscribe", io);
    client->callback = [self = shared_from_this()](response_type&& answer) { self->on_subscribe(std::move(answer)); };
    const framework::Url url(section->url + std::string(kSubscribeTarget));
    send_json(*client, http::verb::patch, url,
              subscription_body(section->callback_url, config.get_gw_type(), config.get_mav_root(), instance_uuid));
}

void Registry::State::on_subscribe(response_type&& answer) {
    net::dispatch(strand, [self = shared_from_this(), answer = std::move(answer)]() mutable {
        self->take_subscription(answer);
    });
}

void Registry::State::take_subscription(response_type& answer) {
    std::int64_t delay = 5;
    if (answer.result_int() == 200 && answer.body().size() > 0) {
        try {
            const SubscriptionAnswer subscribed(beast::buffers_to_string(answer.body().data()));
            std::string next = subscribed.uuid();
            subscription_id = subscribed.id();
            const auto expiry = subscribed.expiry_ms();
            const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            std::int64_t left = 0;
            if (__builtin_sub_overflow(expiry, now, &left))
                left = expiry < 0 ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
            const std::int64_t secs = left / 1000;
            if (left >= kShortLeaseMs) {
                Syslog::log(Syslog::kInfo, "on_subscribe: %s, for %d sec", next.c_str(), clamp_int(secs));
                delay = secs;
            } else {
                Syslog::log(Syslog::kWarning, "on_subscribe: %s, for %d -> %d sec", next.c_str(), clamp_int(secs),
                            static_cast<int>(kShortLeaseSecs));
                delay = kShortLeaseSecs;
            }
            const bool due = uuid.empty() || uuid != next;
            uuid = std::move(next);
            if (due) sync_now();
            delay -= 5;
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "on_subscribe: %s", e.what());
            delay = 5;
        }
    }
    // SIGTERM sets the flag before its cancel reaches the strand, so a renewal is either
    // refused here or cancelled there.
    if (framework::SigHandler::is_stop_ || !subscribe_timer) return;
    subscribe_timer->start_on(std::chrono::seconds(delay), strand, weak_from_this(), [](State& self) {
        // A renewal already due when SIGTERM came is out of the cancel's reach: it finds the
        // flag instead, and subscribes no gateway that is going away.
        if (framework::SigHandler::is_stop_) return;
        self.subscribe(self.uuid);
    });
}

void Registry::State::stop() {
    net::dispatch(strand, [self = shared_from_this()] {
        if (self->subscribe_timer) self->subscribe_timer->cancel();
        self->unsubscribe_here();
    });
}

void Registry::State::unsubscribe() {
    net::dispatch(strand, [self = shared_from_this()] { self->unsubscribe_here(); });
}

void Registry::State::unsubscribe_here() {
    if (subscription_id == 0) return;
    auto client = std::make_shared<Client>("unsubscribe", io);
    const framework::Url url(get_config()->url + unsubscribe_target(subscription_id));
    client->send(http::verb::delete_, url, std::string_view(), {}, 11);
}

void Registry::State::schedule_sync(std::chrono::seconds delay) {
    net::dispatch(strand, [self = shared_from_this(), delay] {
        if (!self->sync_timer) return;
        self->sync_timer->start_on(delay, self->strand, self->weak_from_this(), [](State& held) {
            // Nothing may escape into the loop: it would end one of the role's two threads.
            try {
                held.sync_now();
            } catch (const std::exception& e) {
                Syslog::log(Syslog::kError, "sync: %s", e.what());
            }
        });
    });
}

void Registry::State::sync_now() {
    const std::int64_t from = statistics.with([](const json& stats) -> std::int64_t {
        // at() makes statistics that are not an object fail with the library's error.
        if (!stats.is_object() || stats.contains("sync_time")) return read_integer<int64_t>(stats, "sync_time");
        return 0;
    });
    if (from != 0)
        Syslog::log(Syslog::kInfo, "sync with PELL, from %lu", static_cast<unsigned long>(from));
    else
        Syslog::log(Syslog::kNotice, "full sync with PELL");

    auto client = std::make_shared<Client>("sync", io);
    client->callback = [self = shared_from_this()](response_type&& answer) { self->on_sync(std::move(answer)); };
    const std::string target = units_target(config.get_gw_type(), config.get_mav_root(), from);
    client->send(http::verb::get, framework::Url(get_config()->url + target), std::string_view(), {}, 11);
}

void Registry::State::on_sync(response_type&& answer) {
    if (answer.result_int() != 200) {
        Syslog::log(Syslog::kWarning, "on_sync: code %u", answer.result_int());
        return;
    }
    UnitsAnswer units = read_units(beast::buffers_to_string(answer.body().data()));
    if (units.total <= 0) {
        Syslog::log(Syslog::kInfo, "on_sync: no updates yet");
        return;
    }
    confgen.post([self = shared_from_this(), data = std::move(units.data), total = units.total] {
        self->apply_batch(data, total);
    });
}

void Registry::State::apply_batch(const json& data, std::int32_t total) {
    std::int64_t max = 0;
    std::string& error = confgen.error;
    for (std::int32_t i = 0; i < total; ++i) {
        const json* item = nullptr;
        try {
            item = &data.at(static_cast<std::size_t>(i));
        } catch (const std::exception& e) {
            // Every later index fails the same way: a "total" beyond the array must not
            // hold the confgen thread for billions of log lines.
            Syslog::log(Syslog::kError, "on_sync: %s", e.what());
            break;
        }
        try {
            const auto t = unit_time(*item);
            if (t > max) max = t;
            call_confgen(*item, t, i == total - 1, error);
        } catch (const std::exception& e) {
            Syslog::log(Syslog::kError, "on_sync: %s", e.what());
        }
    }
    // After the batch's reports, which went to the strand before it.
    net::dispatch(strand, [self = shared_from_this(), max] {
        self->statistics.with([&](json& stats) {
            stats["sync_time"] = max;
            stats["uuid"] = self->uuid;
        });
    });
}

void Registry::State::set_status(Status&& status) {
    Syslog::log(Syslog::kInfo, "status: %s.%s: %s", status.subsystem.c_str(), status.unit.c_str(),
                status.ok ? "Success" : "Failed");
    net::dispatch(strand, [self = shared_from_this(), status = std::move(status)]() mutable {
        auto client = std::make_shared<Client>("status", self->io);
        const framework::Url url(self->get_config()->url + std::string(kStatusTarget));
        send_json(*client, http::verb::patch, url,
                  status_body(std::move(status), self->uuid, self->config.get_mav_root()));
    });
}

bool Registry::State::call_confgen(const json& item, int64_t revision, bool last, std::string& error) {
    error.clear();
    const std::string& program = get_config()->confgen;
    const UnitRef ref = read_unit(item, config.get_gw_type());
    std::string target;
    std::vector<const char*> args{program.c_str()};
    if (ref.deletion) {
        target = ref.subsystem + "." + ref.unit;
        args.push_back("--delete");
        args.push_back(target.c_str());
        Syslog::log(Syslog::kInfo, "confgen: DELETE: %s", ref.unit.c_str());
    } else {
        args.push_back("--update");
        Syslog::log(Syslog::kInfo, "confgen: UPDATE: %s", ref.unit.c_str());
    }
    if (last) args.push_back("--reload");

    // The runner writes while it reads standard error: a large item and a confgen that
    // reports much before it reads must not block each other until the limit.
    framework::Process child("confgen");
    std::string input = item.dump();
    input += '\n';
    input += '\0';
    const framework::Process::Outcome run = child.run_program(std::move(args), {}, input, kConfgenLimit);
    if (run.killed) {
        Syslog::log(Syslog::kWarning, "%s: * killed by timer", child.name.c_str());
        error.append("confgen hangup");
    }
    if (!run.ended) return false;

    const bool ok = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    take_lines(run.error, ok, child.name, error);
    if (revision != 0) {
        set_status(Status{ref.subsystem, ref.unit, revision, ok, std::move(error)});
        error.clear();
    }
    return ok;
}

}  // namespace registry
