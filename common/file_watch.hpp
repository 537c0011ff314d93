#pragma once
// Whether files may have changed, told without looking at them: inotify watches on the
// directories that hold them (and on the directories their symbolic links lead to), read
// without waiting. A file is renewed by writing it in place, or by renaming a new file (or a new
// link) over it; either is an event of its directory, queued before the writing call returns, so
// an ask made after the change sees it. Any event of a watched directory counts, whichever file
// it is about: the caller then looks at its files, as it would without the watch.
//
// One thread asks a watch at a time: an event is read once, by whoever asks.
#include <cstdint>
#include <string>
#include <vector>

namespace framework {

class FileWatch {
public:
    FileWatch() = default;
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Watches the directories of `paths` (a path that is a directory is watched itself), from
    // now on. False when the watch cannot be kept (no inotify instance, or no watch left in the
    // system's limits): it is then of no use, and the caller looks at its files every time.
    bool add(const std::vector<std::string>& paths);
    // Reads what has come: true when some watched directory changed since the last call (or
    // events were lost, or a directory went away), false while all stayed as they were. One
    // read() that finds nothing.
    bool changed();
    // The watch works: changed() can be trusted.
    bool usable() const { return fd_ >= 0 && !broken_; }

private:
    bool watch_directory(const std::string& directory);

    int fd_ = -1;
    bool broken_ = false;  // an add failed: the watch is no longer of use
    std::vector<std::string> watched_;
};

}  // namespace framework
