#include "roles/registry_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/file.hpp"
#include "common/syslog.hpp"

namespace registry {

using nlohmann::json;

namespace {

// The stats file is read as the one path it is written to: read as a file reference, a path
// with a colon would name a different file than the one written, and the statistics would
// never come back after a restart.
json read_stats_file(const std::string& path) {
    using framework::Syslog;
    const framework::MappedFile file = framework::map_file(path);
    if (file.text.empty()) {
        if (file.error.empty()) {
            // No file yet: a role's first run, which synchronises in full. Nothing is wrong.
            Syslog::log(Syslog::kInfo, "config: '%s' not available", path.c_str());
            Syslog::log(Syslog::kInfo, "config: registry: no stats file yet: a first run synchronises in full");
        } else {
            Syslog::log(Syslog::kWarning, "config: '%s' not available", path.c_str());
            Syslog::log(Syslog::kWarning, "config: registry: stats file: %s", file.error.c_str());
        }
        return json::object();
    }
    Syslog::log(Syslog::kNotice, "config: read file '%s'", path.c_str());
    return json::parse(file.text.begin(), file.text.end());
}

bool write_all(framework::File& file, const std::string& text) {
    return file.write(text.data(), text.size());
}

}  // namespace

void SyncStats::load() {
    if (statistics.empty()) statistics = read_stats_file(path);  // null, {} and [] are empty
}

bool SyncStats::write() const {
    if (path.empty()) return false;
    std::string text;
    {
        std::lock_guard guard(lock);
        text = statistics.dump(4, ' ', false, json::error_handler_t::replace);
    }

    // Written beside the file and renamed over it: a role that dies in the middle, or a full
    // disk, must not leave a torn file that fails every later start of the role.
    const std::string temporary = path + ".tmp";
    framework::File file;
    if (file.open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        const bool written = write_all(file, text) && ::fsync(file.get_fd()) == 0;
        file.close();
        if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
        framework::File::unlink(temporary);
        return false;
    }
    // A directory we may not create in: write the file in place.
    if (!file.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) return false;
    return write_all(file, text);
}

}  // namespace registry
