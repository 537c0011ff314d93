#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/file.hpp"
#include "common/syslog.hpp"
#include "config/key_error.hpp"
#include "config/proxy-config.hpp"
#include "config/registry-config.hpp"
#include "config/router-config.hpp"
#include "config/topology_merger-config.hpp"
#include "network/log_target.hpp"

using nlohmann::json;

const json k_empty_json;

namespace {

std::vector<std::string> split_reference(const std::string& ref) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto colon = ref.find(':', from);
        parts.push_back(ref.substr(from, colon - from));
        if (colon == std::string::npos) return parts;
        from = colon + 1;
    }
}

// "proxy", "Proxy2" and "PROXY-front" name proxy sections; "prox" does not.
bool is_proxy_key(const std::string& key) {
    static constexpr std::string_view kPrefix = "PROXY";
    if (key.size() < kPrefix.size()) return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(key[i])) != kPrefix[i]) return false;
    return true;
}

// Each role section is built in its own handler: a section that fails leaves only its role off.
// One that fails while its role runs on the current document (`running`) is an error, and
// is counted in `failed`: such a document is not installed. The key a type error comes from
// follows on a second line; `label` names the proxy among several.
template <typename Section, typename Build>
std::shared_ptr<Section> build_section(const char* name, bool running, std::vector<std::string>& failed,
                                       Build&& build, const std::string& label = {}) {
    using framework::Syslog;
    const int level = running ? Syslog::kError : Syslog::kWarning;
    std::string key;
    try {
        return build();
    } catch (const config::KeyError& e) {
        Syslog::log(level, "config: %s: %s", name, e.what());
        key = e.path();
    } catch (const std::exception& e) {
        Syslog::log(level, "config: %s: %s", name, e.what());
    }
    if (!label.empty() && !key.empty())
        Syslog::log(level, "config: %s: in \"%s\", key %s", name, label.c_str(), key.c_str());
    else if (!label.empty())
        Syslog::log(level, "config: %s: in \"%s\"", name, label.c_str());
    else if (!key.empty())
        Syslog::log(level, "config: %s: key %s", name, key.c_str());
    if (running) failed.emplace_back(label.empty() ? name : label);
    return nullptr;
}

// The keys each object of the document may hold, by its place; "" is the top level, where
// the proxy sections ("proxy...") are told apart by their prefix.
struct KnownKeys {
    const char* where;    // a JSON pointer
    const char* section;  // how the warning names the place; "" for the top level
    const char* inner;    // the member of the section the object is, or ""
    std::vector<std::string_view> keys;
};

const std::vector<KnownKeys>& known_keys() {
    static const std::vector<std::string_view> kTls = {"verify", "verify_depth", "pass", "cafile",
                                                       "cert",   "key",          "ciphers", "cn"};
    static const std::vector<KnownKeys> table = {
        {"", "", "", {"log", "type", "work_dir", "pid_file", "mav_root", "router", "registry", "topology_merger", "ssl"}},
        {"/log", "log", "", {"redirect", "level"}},
        {"/ssl", "ssl", "", {"server", "client"}},
        {"/ssl/server", "ssl/server", "", kTls},
        {"/ssl/client", "ssl/client", "", kTls},
        {"/router", "router", "", {"listen", "topology", "route_token_service", "rules"}},
        {"/router/topology", "router", "topology", {"url", "filter", "update_period_sec"}},
        {"/router/route_token_service", "router", "route_token_service", {"url"}},
        {"/registry", "registry", "", {"url", "callback_url", "stats", "confgen"}},
        {"/topology_merger", "topology_merger", "",
         {"listen", "filter", "topology_initial", "topology_cache_current", "topology_cache_previous",
          "update_period_in_sec", "clients"}},
    };
    return table;
}

// One level-4 line for each key that no part of the program reads: a misspelt key would
// otherwise pass without a word ("locatons" leaves a proxy without masks).
void warn_about_unknown_keys(const json& doc) {
    using framework::Syslog;
    for (const auto& place : known_keys()) {
        const json* object = nullptr;
        try {
            object = &doc.at(json::json_pointer(place.where));
        } catch (const std::exception&) {
            continue;  // no such place in this document
        }
        if (!object->is_object()) continue;
        for (const auto& [key, value] : object->items()) {
            if (std::find(place.keys.begin(), place.keys.end(), key) != place.keys.end()) continue;
            if (*place.section == '\0') {
                if (!is_proxy_key(key))
                    Syslog::log(Syslog::kWarning, "config: unknown key \"%s\" at the top level", key.c_str());
            } else if (*place.inner == '\0') {
                Syslog::log(Syslog::kWarning, "config: %s: unknown key \"%s\"", place.section, key.c_str());
            } else {
                Syslog::log(Syslog::kWarning, "config: %s: unknown key \"%s\" in \"%s\"", place.section,
                            key.c_str(), place.inner);
            }
        }
    }
}

// Says once, when a role first reads its TLS settings, which of their files cannot be read:
// otherwise every handshake fails with a line that names no file. The handshakes still read
// the files themselves, so a file put in place later is used.
void check_tls_files(const json& tls, const char* what) {
    using framework::Syslog;
    if (!tls.is_object()) return;
    for (const char* key : {"cafile", "cert", "key"}) {
        const auto it = tls.find(key);
        if (it == tls.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
        const std::string& path = it->get_ref<const std::string&>();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        const int error = errno;
        Syslog::log(Syslog::kError, "%s: the \"%s\" file '%s' cannot be read: %s", what, key, path.c_str(),
                    std::strerror(error));
    }
}

std::shared_ptr<RouterConfig> make_router(const json& doc) {
    return std::make_shared<RouterConfig>(doc);
}

std::shared_ptr<TopologyMergerConfig> make_topology_merger(const json& doc) {
    return std::make_shared<TopologyMergerConfig>(doc);
}

std::shared_ptr<RegistryConfig> make_registry(const json& doc) {
    return std::make_shared<RegistryConfig>(doc);
}

std::shared_ptr<config::ProxyConfig> make_proxy(const json& section) {
    return std::make_shared<config::ProxyConfig>(section);
}

}  // namespace

Settings::Settings(json&& document, const LogOptions& log_options, const Settings* running,
                   std::string* key_at_fault)
    : doc(std::move(document)) {
    using framework::Syslog;
    // The command line's log options hold for the whole load: applied in place of the
    // document's, so that not one line of the load goes elsewhere.
    if (log_options.redirect) {
        framework::redirect_log(*log_options.redirect);
    } else {
        try {
            const auto& target = doc.at(json::json_pointer("/log/redirect"));
            if (target.is_string()) framework::redirect_log(target.get_ref<const std::string&>());
        } catch (const std::exception&) {
            // A document without a usable log destination keeps the current one.
        }
    }
    // The key each top-level step reads, for the caller to name beside a failure: the step's
    // own exception leaves as it is, and the library's text names no key. A document that is
    // not an object has none to name ("cannot use value() with ..." says what it is).
    const auto reading = [&](const char* key) {
        if (key_at_fault != nullptr) *key_at_fault = doc.is_object() ? key : "";
    };
    // Read (and so type-checked) even when the command line names the level.
    reading(R"("log"/"level")");
    const std::string level = doc.value(json::json_pointer("/log/level"), std::string());
    Syslog::set_log_level(log_options.level ? *log_options.level : level);

    reading(R"("type")");
    gw_type = doc.value("type", std::string());
    reading(R"("work_dir")");
    work_dir = doc.value("work_dir", std::string());
    reading(R"("pid_file")");
    pid_file = doc.value("pid_file", std::string("/tmp/travine.pid"));
    reading(R"("mav_root")");
    mav_root = doc.at("mav_root").get<std::string>();
    for (auto& c : mav_root) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (mav_root.empty()) throw std::runtime_error("config: empty MAV path");
    reading(R"("type")");
    if (gw_type.empty()) throw std::runtime_error("config: empty Gateway type");
    reading("");

    // A section taken out of the document is no mistake: its role is off from now on.
    router = build_section<RouterConfig>("router", running && running->router && doc.contains("router"),
                                         failed_running, [&] { return make_router(doc); });
    registry = build_section<RegistryConfig>("registry",
                                             running && running->registry && doc.contains("registry"),
                                             failed_running, [&] { return make_registry(doc); });
    topology_merger = build_section<TopologyMergerConfig>(
        "topology_merger", running && running->topology_merger && doc.contains("topology_merger"),
        failed_running, [&] { return make_topology_merger(doc); });

    for (const auto& [key, value] : doc.items()) {
        if (!value.is_object() || !is_proxy_key(key)) continue;
        const bool was_running = running && running->proxies.count(key) != 0;
        if (auto proxy = build_section<config::ProxyConfig>(
                "proxy", was_running, failed_running, [&] { return make_proxy(value); }, key)) {
            config::warn_about_mistakes(key, value, *proxy);
            proxies.emplace(key, std::move(proxy));
        }
    }
    if (proxies.empty()) Syslog::log(Syslog::kWarning, "config: proxy: is off");
    warn_about_unknown_keys(doc);
}

json Config::read_json_file(const std::string& ref) {
    using framework::Syslog;
    const auto parts = split_reference(ref);
    const std::string& name = parts.front();

    const framework::MappedFile file = framework::map_file(name);
    if (file.text.empty()) {
        Syslog::log(Syslog::kWarning, "config: '%s' not available", ref.c_str());
        // Why, on a line of its own: the line above is the one operators and scripts look for.
        Syslog::log(Syslog::kWarning, "config: '%s': %s", ref.c_str(),
                    file.error.empty() ? std::strerror(ENOENT) : file.error.c_str());
        return json::object();
    }
    if (parts.size() == 2)
        Syslog::log(Syslog::kNotice, "config: read file '%s' -> %s", name.c_str(), parts[1].c_str());
    else
        Syslog::log(Syslog::kNotice, "config: read file '%s'", name.c_str());

    // Parsed straight from the mapping; `file` releases it on every way out.
    json doc = json::parse(file.text.begin(), file.text.end());
    if (parts.size() != 2) return doc;
    try {
        return doc.at(json::json_pointer(parts[1]));
    } catch (const json::exception& e) {
        Syslog::log(Syslog::kWarning, "config: %s", e.what());
    }
    return json::object();
}

json Config::get_json(const json& value) {
    if (value.is_string()) return read_json_file(value.get_ref<const std::string&>());
    return value;
}

void Config::set_log_options(LogOptions options) { log_options = std::move(options); }

bool Config::load(const std::string& path) {
    // The exception leaves as the failing step threw it; the file and the key go beside it.
    load_failure.clear();
    std::string key;
    try {
        return install(path, key);
    } catch (...) {
        load_failure = "in '" + path + "'" + (key.empty() ? "" : ", key " + key);
        throw;
    }
}

bool Config::install(const std::string& path, std::string& key_at_fault) {
    json doc = read_json_file(path);
    if (doc.empty()) return false;  // null, {} or []: keep what is installed

    std::unique_lock guard(lock);
    auto next = std::make_shared<Settings>(std::move(doc), log_options, settings.get(), &key_at_fault);
    // One mistake in a reloaded document must not take down a role that serves: the document
    // is refused whole, as one that does not parse, and every role keeps its configuration.
    if (!next->failed_running.empty()) {
        std::string names;
        for (const auto& name : next->failed_running) names += (names.empty() ? "" : ", ") + name;
        throw std::runtime_error("not loaded: a running section fails (" + names +
                                 "); every role keeps its configuration");
    }
    settings.swap(next);
    return true;
}

// The getters tolerate a configuration that never loaded: they answer as for an empty one.

std::string_view Config::get_gw_type() const {
    std::shared_lock guard(lock);
    return settings ? std::string_view(settings->gw_type) : std::string_view();
}

std::string_view Config::get_mav_root() const {
    std::shared_lock guard(lock);
    return settings ? std::string_view(settings->mav_root) : std::string_view();
}

std::string_view Config::get_work_dir() const {
    std::shared_lock guard(lock);
    return settings ? std::string_view(settings->work_dir) : std::string_view();
}

std::string_view Config::get_pid_file() const {
    std::shared_lock guard(lock);
    return settings ? std::string_view(settings->pid_file) : std::string_view();
}

std::shared_ptr<RouterConfig> Config::get_router() const {
    std::shared_lock guard(lock);
    return settings ? settings->router : nullptr;
}

std::shared_ptr<RegistryConfig> Config::get_registry() const {
    std::shared_lock guard(lock);
    return settings ? settings->registry : nullptr;
}

std::shared_ptr<TopologyMergerConfig> Config::get_topology_merger() const {
    std::shared_lock guard(lock);
    return settings ? settings->topology_merger : nullptr;
}

std::shared_ptr<config::ProxyConfig> Config::get_proxy(const std::string& name) const {
    std::shared_lock guard(lock);
    if (!settings) return nullptr;
    const auto it = settings->proxies.find(name);
    return it == settings->proxies.end() ? nullptr : it->second;
}

const std::map<std::string, std::shared_ptr<config::ProxyConfig>>& Config::get_proxies() const {
    static const std::map<std::string, std::shared_ptr<config::ProxyConfig>> kNone;
    std::shared_lock guard(lock);
    return settings ? settings->proxies : kNone;
}

const json& Config::get_ssl(const json::json_pointer& where, const char* what) const {
    std::shared_lock guard(lock);
    if (!settings) return k_empty_json;
    try {
        const json& tls = settings->doc.at(where);
        auto& checked = where.back() == "server" ? settings->server_tls_checked : settings->client_tls_checked;
        if (!checked.exchange(true)) check_tls_files(tls, what);
        return tls;
    } catch (const json::out_of_range&) {
        // No TLS object of that kind: not an error.
    } catch (const std::exception& e) {
        framework::Syslog::log(framework::Syslog::kError, "%s: %s", what, e.what());
    }
    return k_empty_json;
}

const json& Config::get_server_ssl() const {
    static const json::json_pointer kWhere("/ssl/server");
    return get_ssl(kWhere, "ssl/server");
}

const json& Config::get_client_ssl() const {
    static const json::json_pointer kWhere("/ssl/client");
    return get_ssl(kWhere, "ssl/client");
}
