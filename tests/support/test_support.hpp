#pragma once
// Shared helpers of the test suite: temporary directories, free loopback ports, a
// listener that never accepts, waiting with a deadline, reading log files, setting up
// forked children, and running the real travine binary as a child process.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes (replaces) a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// A socket listening on a free port of 127.0.0.1 (written to `port`) that nothing accepts
// from; `flags` are added to its type. Throws when it cannot listen; the caller closes it.
int listen_on_loopback(int backlog, uint16_t& port, int flags = 0);

// A socket listening on a free port of 127.0.0.1 with a backlog of 0, and connections to
// it made until one no longer completes: with nothing accepting, its accept queue is full
// and a further connect stays pending (the kernel drops the SYNs). `flags` are added to
// the listening socket's type (SOCK_NONBLOCK). The caller closes every descriptor.
struct FilledListener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;  // the connected (and the last, pending) sockets
};
FilledListener listen_with_full_queue(int flags = 0);

// In a forked child, before it runs or execs anything else: standard input from
// /dev/null, standard output to `out` and standard error to `err`, each file created or
// truncated. An empty path leaves that stream alone; the same path for both makes one
// file. False when a file cannot be opened.
bool redirect_standard_streams(const std::string& out, const std::string& err);

// Polls `condition` every few milliseconds until it holds or `deadline` has passed. The
// default deadline only ends a hang: on a busy machine a sanitized binary may take many
// seconds to start, and a wait that succeeds never waits longer for it.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds deadline = 30s,
              std::chrono::milliseconds step = 10ms);

// Joins `thread`, which runs a server of the test until it runs out of work and then sets
// `done`. When `deadline` passes first, the test fails with "<what> did not end within N ms"
// and `force` is called (stopping the loop the thread runs, say); a thread still running a
// few seconds after that, as one whose server has loops of its own still busy would be,
// cannot be joined, so the test program ends there with the same message instead of hanging
// until the test runner's own limit.
void join_within(std::thread& thread, const std::atomic<bool>& done, std::chrono::milliseconds deadline,
                 const std::string& what, const std::function<void()>& force = {});

std::string read_file(const std::string& path);  // empty when it cannot be read
// The lines of the log file `path`, each without its prefix (up to and with "]: "). The
// logger is sent to `path` again first: reopening flushes what was written.
std::vector<std::string> log_file_messages(const std::string& path);
bool file_exists(const std::string& path);
bool process_alive(pid_t pid);  // false for a zombie too
bool port_open(uint16_t port);  // something accepts connections on 127.0.0.1:port
std::vector<pid_t> children_of(pid_t pid);  // the live children, as /proc lists them
std::string process_name(pid_t pid);        // the kernel's name of it (15 bytes), "" if gone
long resident_kb(pid_t pid);                // its resident memory in kB (VmRSS), 0 if gone
// Whether some epoll instance of this process watches `fd` (its fdinfo lists each watched
// descriptor as "tfd: <n>").
bool watched_by_epoll(int fd);
// The live child of `pid` named `name` (a role's process name), or -1.
pid_t child_named(pid_t pid, const std::string& name);
// Waits until the master `master` has a live child named `name`, and gives its pid (-1 when
// `deadline` passed first). A role's open port says nothing of its process: the master listens
// before it forks, and the child takes its role's name a moment after the fork.
pid_t wait_for_role(pid_t master, const std::string& name, std::chrono::milliseconds deadline = 30s);

// The descriptor numbers in what "/bin/ls -l /proc/self/fd" printed, less the one that ls
// itself holds on the directory, in increasing order.
std::vector<int> listed_descriptors(const std::string& listing);

// Kills a process that is not our child (a daemon), and its children, with SIGKILL when the
// test ends.
class ProcessGuard {
public:
    explicit ProcessGuard(pid_t pid) : pid_(pid) {}
    ~ProcessGuard();
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;

private:
    pid_t pid_;
};

// Under ThreadSanitizer, waits up to 10 s until `pid` sleeps in epoll_wait; in other builds it
// returns at once. That runtime drops, now and then, a signal that reaches a process just
// after a fork (8 of 1200 in a twenty-line program that forks once and then waits in
// epoll_wait; none of 1200 sent once it waited there), so a test that signals a process it
// has just started waits for this first.
void wait_until_waiting(pid_t pid);

// Sends `signo` to a gateway process, once wait_until_waiting has returned.
void send_signal(pid_t pid, int signo);

// The travine binary started as a child in its own process group, its standard
// output and error captured in files. The destructor kills the whole group and reaps it.
// `open_files`, when not 0, is the soft limit of open files it starts with (as a service
// manager would give it); the hard limit stays this process's.
class TravineProcess {
public:
    explicit TravineProcess(std::vector<std::string> args, std::string cwd = {},
                            std::string program = TRAVINE_BINARY, unsigned long open_files = 0);
    ~TravineProcess();
    TravineProcess(const TravineProcess&) = delete;
    TravineProcess& operator=(const TravineProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();                    // reaps the child when it has ended
    void signal(int signo) const;      // to the master only
    // Waits for the exit; the raw wait status, or nothing when the deadline passed.
    std::optional<int> wait(std::chrono::milliseconds deadline = 15s);
    // The exit code (or 128 + signal number) after `wait`, -1 while running.
    int exit_code() const;
    std::string out() const;           // what it wrote to standard output so far
    std::string err() const;           // and to standard error
    void kill_all();                   // SIGKILL to the process group and reap

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    TempDir dir_;
};

struct RunResult {
    int exit_code = -1;  // exit code, 128 + signal, or -1 when it timed out
    std::string out;
    std::string err;
};

// Runs travine with `args` to its end (killed after `deadline`).
RunResult run_travine(std::vector<std::string> args, std::chrono::milliseconds deadline = 15s,
                      std::string cwd = {});

}  // namespace testsupport
