/*
 * Forks a child for each logger test and installs record as the logger's system-log sink there.
 * The child runs the body and turns gtest's failure state into its exit status. The parent waits
 * for the child for at most 30 s, and its own logger is never touched.
 */
#include "support/logger_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "common/syslog.hpp"
#include "support/test_support.hpp"

namespace testsupport {
namespace {

std::mutex recording;

void record(int priority, const char* message) {
    const std::lock_guard lock(recording);
    system_lines().emplace_back(priority, message);
}

}  // namespace

std::vector<std::pair<int, std::string>>& system_lines() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
}

void in_logger_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child only, which has a single thread right after fork, so no logging thread
        // can be reading the pointer while it changes.
        framework::Syslog::system_log_ = &record;
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    // A hung child is killed and reaped before the assertion fails, so no zombie is left behind.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "test child hung";
    ASSERT_TRUE(WIFEXITED(status)) << "test child died, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace testsupport
