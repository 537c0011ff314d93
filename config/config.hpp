#pragma once
// The loaded configuration document: one immutable `Settings` per load, held by `Config`
// behind a reader-writer lock and replaced whole when a later load succeeds.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

class RouterConfig;
class RegistryConfig;
class TopologyMergerConfig;
namespace config {
struct ProxyConfig;
}

// What the TLS getters return when the document has no such object.
extern const nlohmann::json k_empty_json;

// The command line's log options ("-l", "-L"): when given, they hold over the document's
// "/log/redirect" and "/log/level" for the whole of every load.
struct LogOptions {
    std::optional<std::string> redirect;
    std::optional<std::string> level;
};

// One parsed configuration document. Built once by its constructor and never changed
// afterwards; the role sections are shared by pointer with the roles that use them.
struct Settings {
    // Applies the log settings (`log_options` over the document's), reads and checks the
    // top-level values and builds every role section. Throws when the document fails a
    // top-level check; a role section that fails is logged and left null instead, and when
    // `running` (the installed document) has that section, its name joins `failed_running`.
    // Mistakes that change nothing (unknown keys and the like) are logged as warnings.
    // `key_at_fault`, when given, names the top-level key whose check threw ("mav_root",
    // quoted), empty when none is at fault.
    explicit Settings(nlohmann::json&& document, const LogOptions& log_options = {},
                      const Settings* running = nullptr, std::string* key_at_fault = nullptr);

    nlohmann::json doc;
    std::string gw_type;
    std::string work_dir;
    std::string pid_file;
    std::string mav_root;  // lowercased
    std::shared_ptr<RouterConfig> router;
    std::shared_ptr<RegistryConfig> registry;
    std::shared_ptr<TopologyMergerConfig> topology_merger;
    std::map<std::string, std::shared_ptr<config::ProxyConfig>> proxies;  // keyed as written
    // Sections that fail here although their roles run on the installed document.
    std::vector<std::string> failed_running;
    // Whether the files of "/ssl/server" and "/ssl/client" were checked in this process.
    mutable std::atomic<bool> server_tls_checked{false};
    mutable std::atomic<bool> client_tls_checked{false};
};

// The current configuration. Only the master loads; role processes see the `Settings` that
// were current when they were forked, so every view and reference a getter returns stays valid
// until the next successful load in the same process (in a role: for its whole life).
class Config {
public:
    // Reads the document named by `path` (a file reference) and installs it. False, with
    // nothing changed, when the document is missing or empty; throws, with nothing changed
    // but the log settings the document already applied, when it cannot be installed: the
    // failing step's own exception (the JSON library's, "config: empty MAV path", ...), whose
    // text get_load_failure completes. A reloaded document in which a section fails whose
    // role runs on the installed one cannot be installed: each such section is logged at
    // level 3.
    bool load(const std::string& path);
    // Where the last load that threw failed: the file and, when one value is at fault, its
    // key ("in '/etc/travine/travine.json', key \"mav_root\""); empty after a load that did
    // not throw.
    const std::string& get_load_failure() const noexcept { return load_failure; }
    // The command line's log options, applied in every later load.
    void set_log_options(LogOptions options);

    std::string_view get_gw_type() const;
    std::string_view get_mav_root() const;
    std::string_view get_work_dir() const;
    std::string_view get_pid_file() const;
    std::shared_ptr<RouterConfig> get_router() const;
    std::shared_ptr<RegistryConfig> get_registry() const;
    std::shared_ptr<TopologyMergerConfig> get_topology_merger() const;
    std::shared_ptr<config::ProxyConfig> get_proxy(const std::string& name) const;
    const std::map<std::string, std::shared_ptr<config::ProxyConfig>>& get_proxies() const;
    // "/ssl/server" and "/ssl/client" of the document, or `k_empty_json`. The first call in a
    // process logs (level 3) each of its "cafile", "cert" and "key" files that cannot be read.
    const nlohmann::json& get_server_ssl() const;
    const nlohmann::json& get_client_ssl() const;

    // A file reference is a path, optionally followed by ':' and a JSON pointer into the file.
    // Gives an empty object when the file is unavailable or the pointer designates nothing;
    // a document that is not JSON throws the parser's exception.
    static nlohmann::json read_json_file(const std::string& ref);
    // A string value is a file reference and is resolved; any other value is copied.
    static nlohmann::json get_json(const nlohmann::json& value);

private:
    // load, with the failing step's own exception and the top-level key at fault, if any.
    bool install(const std::string& path, std::string& key_at_fault);
    const nlohmann::json& get_ssl(const nlohmann::json::json_pointer& where, const char* what) const;

    std::shared_ptr<Settings> settings;
    mutable std::shared_mutex lock;
    LogOptions log_options;
    std::string load_failure;  // only the master loads, on one thread
};
