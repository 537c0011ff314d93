#include "common/file_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace framework {
namespace {

// Whatever can make a file under the directory another: written, replaced, renamed, removed,
// its mode or owner changed; and the directory itself going away.
constexpr std::uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string directory_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::watch_directory(const std::string& directory) {
    if (std::find(watched_.begin(), watched_.end(), directory) != watched_.end()) return true;
    if (::inotify_add_watch(fd_, directory.c_str(), kEvents | IN_ONLYDIR) < 0) return false;
    watched_.push_back(directory);
    return true;
}

bool FileWatch::add(const std::vector<std::string>& paths) {
    if (broken_) return false;
    if (fd_ < 0) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            broken_ = true;
            return false;
        }
    }
    for (const std::string& path : paths) {
        bool ok = watch_directory(directory_of(path));
        // A link (a renewal tool's "live" name) leads elsewhere: where it leads changes too.
        struct stat st {};
        if (ok && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (char* target = ::realpath(path.c_str(), nullptr)) {
                ok = watch_directory(directory_of(target));
                std::free(target);
            }
        }
        // A directory that does not exist (yet) cannot be watched: nothing could tell of it.
        if (!ok) {
            broken_ = true;
            return false;
        }
    }
    return true;
}

bool FileWatch::changed() {
    if (!usable()) return true;
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            any = true;  // which file an event is about does not matter: the files are looked at
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events lost, or a directory's watch gone with it (removed, moved away): from
                // here on nothing would tell of its changes.
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) broken_ = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: nothing more. Anything else leaves the watch of no use from here on.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
        return any || broken_;
    }
}

}  // namespace framework
