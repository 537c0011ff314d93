#pragma once
// The registry role's synchronisation statistics: a small JSON object that survives restarts
// of the role in the stats file, read on first use and written once when the role ends. The
// role owns it; the loaded settings only name the file. Every read and change goes through
// `with`, under a lock of its own that is never held across a confgen run.
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace registry {

class SyncStats {
public:
    explicit SyncStats(std::string file = {}) : path(std::move(file)) {}
    // The stats file to read and write; set once, before the first use.
    void set_path(std::string file) { path = std::move(file); }

    // Calls `use` with the statistics under their lock and returns what it returns (never a
    // reference into them). While they are null, an empty object or an empty array they are
    // read from the stats file first: a missing file gives an empty object and is tried again
    // at the next call; a file that is not JSON throws the parser's error.
    template <class Use>
    auto with(Use&& use) {
        std::lock_guard guard(lock);
        load();
        return use(statistics);
    }

    // Writes the statistics to the stats file, indented by 4 (null when never used). Nothing
    // for an empty path. The file is replaced whole, so a failed write never leaves a torn
    // file behind. Whether the statistics were written.
    bool write() const;

private:
    void load();

    std::string path;
    nlohmann::json statistics;
    mutable std::mutex lock;
};

}  // namespace registry
