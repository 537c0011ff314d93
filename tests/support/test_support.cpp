/*
 * Helpers for tests that run the program as a separate process: temporary directories, loopback
 * listeners (one with a full accept queue), bounded polling, and readers of /proc that inspect
 * processes, descriptors and epoll sets. TravineProcess forks, sets up the child's streams,
 * directory, death signal and descriptor limit, then execs it as the leader of its own process
 * group. running() and wait() reap the child with waitpid and cache its status, which exit_code()
 * decodes. kill_all() and ProcessGuard end a process together with its children.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/syslog.hpp"

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not
    // a string literal.
    char tmpl[] = "/tmp/travine-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, even when the directory is
    // already gone.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    // trunc makes a second write of the same name replace the old content; an open failure is not
    // reported, and the path is returned anyway.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back into `port`;
// `flags` is or'ed into the socket type, e.g. SOCK_NONBLOCK.
int listen_on_loopback(int backlog, uint16_t& port, int flags) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

FilledListener listen_with_full_queue(int flags) {
    FilledListener l;
    // Backlog 0 asks for the smallest accept queue, so the loop below needs few connects to fill
    // it.
    l.fd = listen_on_loopback(0, l.port, flags);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(l.port);
    // Fill the accept queue until a connect no longer completes.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        l.fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) break;  // pending: the queue is full
    }
    return l;
}

// The condition is tested before the deadline is checked, so a condition that turns true during
// the last sleep still returns true.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
              std::chrono::milliseconds step) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

void join_within(std::thread& thread, const std::atomic<bool>& done, std::chrono::milliseconds deadline,
                 const std::string& what, const std::function<void()>& force) {
    // join() runs only once `done` is set, so it cannot block without bound. On a timeout the test
    // fails, `force` runs, and the thread gets 5 s more.
    if (!thread.joinable()) return;
    if (!wait_for([&] { return done.load(); }, deadline)) {
        const std::string failure =
            what + " did not end within " + std::to_string(deadline.count()) + " ms";
        ADD_FAILURE() << failure;
        if (force) force();
        if (!wait_for([&] { return done.load(); }, 5s)) {
            // Joining would hang, and returning would destroy what the thread still runs on.
            std::fprintf(stderr, "%s, nor once its loop was stopped: the test program ends here\n",
                         failure.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    thread.join();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> log_file_messages(const std::string& path) {
    framework::Syslog::redirect(path);
    std::istringstream in(read_file(path));
    std::vector<std::string> lines;
    // Everything up to the first "]: " is dropped, so "prog[12]: started" gives "started"; a line
    // without that marker is kept whole.
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("]: ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return lines;
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool process_alive(pid_t pid) {
    // Signal 0 only tests that the pid exists, and a zombie passes that test. The state letter in
    // /proc/<pid>/stat follows ") " after the command name, which may itself contain ')', hence
    // rfind. For "42 (a)b) Z 1" the state is 'Z' and the result is false; an unreadable stat
    // counts as alive.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

bool port_open(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This is a blocking connect: it is true when the handshake completes on the port and false
    // when it is refused.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream list(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child = 0; list >> child;)
        if (process_alive(child)) out.push_back(child);
    return out;
}

std::vector<int> listed_descriptors(const std::string& listing) {
    // Lines of the form "lr-x------ 1 root root 64 Jan 1 00:00 3 -> /proc/123/fd".
    std::vector<int> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        // This skips the descriptor of the listed directory itself, whose target is
        // "/proc/<n>/fd". "/proc/" and "/fd" make 9 characters, so at least one character must lie
        // between them.
        if (target.rfind("/proc/", 0) == 0 && target.size() > 9 && target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        const auto space = line.rfind(' ', arrow - 1);
        // The number is the word just before " -> ": in the example line it is "3". stoi throws
        // when that word is not a number.
        out.push_back(std::stoi(line.substr(space + 1, arrow - space - 1)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string process_name(pid_t pid) {
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

bool watched_by_epoll(int fd) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // For each of this process's descriptors, an epoll descriptor's fdinfo has one "tfd:" line per
    // watched descriptor, followed by its number. A directory that cannot be read yields no
    // entries, so the result is false.
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo", ec)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("tfd:", 0) != 0) continue;
            std::istringstream fields(line.substr(4));
            int watched = -1;
            if ((fields >> watched) && watched == fd) return true;
        }
    }
    return false;
}

long resident_kb(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    // atol skips the spaces after "VmRSS:" and stops at " kB", so "VmRSS:   1234 kB" gives 1234.
    // The result is 0 when the field is missing.
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

pid_t child_named(pid_t pid, const std::string& name) {
    for (pid_t child : children_of(pid))
        if (process_name(child) == name) return child;
    return -1;
}

pid_t wait_for_role(pid_t master, const std::string& name, std::chrono::milliseconds deadline) {
    pid_t role = -1;
    // `role` is assigned inside the lambda, so the last lookup is returned: -1 when no such child
    // appeared by the deadline.
    wait_for([&] { return (role = child_named(master, name)) > 0; }, deadline);
    return role;
}

ProcessGuard::~ProcessGuard() {
    if (!process_alive(pid_)) return;
    // A master's role children outlive its SIGKILL: it is held still (no new child) while
    // they go first.
    ::kill(pid_, SIGSTOP);
    // The children come from a single reading of the list; none of the killed processes are reaped
    // here.
    for (const pid_t child : children_of(pid_)) ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
}

bool redirect_standard_streams(const std::string& out, const std::string& err) {
    // Opens `path` onto every one of `streams`; the descriptor opened is closed after,
    // so a program run by exec has the three streams and nothing else of ours.
    const auto onto = [](const std::string& path, int flags, std::initializer_list<int> streams) {
        // Every dup2 is attempted, and `ok` records whether all of them succeeded. A descriptor of
        // 0 to 2 is itself a standard stream, so it must stay open.
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return false;
        bool ok = true;
        for (const int stream : streams) ok = ::dup2(fd, stream) == stream && ok;
        if (fd > 2) ::close(fd);
        return ok;
    };
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    if (!onto("/dev/null", O_RDONLY, {0})) return false;
    // When both paths are the same, the file is opened once, so stdout and stderr share one offset
    // and interleave instead of overwriting each other. An empty path leaves that stream as
    // inherited.
    if (!out.empty() && out == err) return onto(out, kWrite, {1, 2});
    if (!out.empty() && !onto(out, kWrite, {1})) return false;
    return err.empty() || onto(err, kWrite, {2});
}

TravineProcess::TravineProcess(std::vector<std::string> args, std::string cwd, std::string program,
                               unsigned long open_files) {
    // Paths and argv are built before fork. The char pointers in argv point into argv_s, which
    // stays alive until execv.
    const std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test program that dies without its destructors (an abort, a crash, killed at its
        // time limit) takes its gateway with it: the master ends its roles on SIGTERM.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        if (!redirect_standard_streams(out, err)) ::_exit(127);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (open_files != 0) {
            rlimit files{};
            if (::getrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
            files.rlim_cur = open_files;
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

TravineProcess::~TravineProcess() { kill_all(); }

bool TravineProcess::running() {
    // status_ caches the reaped status, because a pid that has been reaped cannot be waited for
    // again.
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    // A waitpid error (-1) also counts as not running.
    return r == 0;
}

void wait_until_waiting([[maybe_unused]] pid_t pid) {
#ifdef __SANITIZE_THREAD__
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    // This applies only under ThreadSanitizer: it polls for up to 10 s until /proc reports the
    // process sleeping in epoll wait, so that the signal arrives while the process waits in its
    // event loop.
    wait_for([&] { return read_file(wchan) == "do_epoll_wait"; }, 10s, 1ms);
#endif
}

void send_signal(pid_t pid, int signo) {
    wait_until_waiting(pid);
    ::kill(pid, signo);
}

void TravineProcess::signal(int signo) const {
    // Once the child has been reaped its pid may be reused, so no signal is sent.
    if (!status_) send_signal(pid_, signo);
}

std::optional<int> TravineProcess::wait(std::chrono::milliseconds deadline) {
    wait_for([this] { return !running(); }, deadline, 5ms);
    return status_;
}

int TravineProcess::exit_code() const {
    if (!status_) return -1;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    // A death by signal maps to 128 plus the signal number, e.g. 137 for SIGKILL (9).
    if (WIFSIGNALED(*status_)) return 128 + WTERMSIG(*status_);
    return -1;
}

std::string TravineProcess::out() const { return read_file(dir_.file("stdout")); }
std::string TravineProcess::err() const { return read_file(dir_.file("stderr")); }

void TravineProcess::kill_all() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // the master and every child still in its group
    if (!status_) {
        int st = 0;
        // SIGKILL cannot be caught, so this blocking waitpid returns.
        if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
    }
}

RunResult run_travine(std::vector<std::string> args, std::chrono::milliseconds deadline,
                      std::string cwd) {
    TravineProcess p(std::move(args), std::move(cwd));
    RunResult r;
    // When the deadline passes, exit_code keeps its default, and p's destructor kills the group.
    if (p.wait(deadline)) r.exit_code = p.exit_code();
    r.out = p.out();
    r.err = p.err();
    return r;
}

}  // namespace testsupport
