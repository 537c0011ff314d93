// The logger's sink named by a configured target: standard error, datagrams, the system
// log or a file, by what the target reads as.
#include "network/log_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/syslog.hpp"
#include "support/log_capture.hpp"
#include "support/logger_child.hpp"
#include "support/test_support.hpp"
#include "support/udp_receiver.hpp"

namespace {

using framework::Syslog;
using testsupport::in_logger_child;
using testsupport::system_lines;
using testsupport::UdpReceiver;

// Each case names the one sink that must get the line: the checks below read that sink back and
// expect the system log to stay empty, or, for Sink::system, expect exactly one line there.
TEST(LogTarget, RedirectChoosesTheSinkByTarget) {
    enum class Sink { system, file, udp, err };
    struct Case {
        std::string target;  // "@" stands for the temp dir, "#" for the UDP URL
        Sink sink;
        std::string file;    // where a file line lands, relative to the temp dir
    };
    const std::vector<Case> cases = {
        {"", Sink::err, ""},
        {"#", Sink::udp, ""},
        {"http://127.0.0.1:8080", Sink::system, ""},
        {"tcp://127.0.0.1:99", Sink::system, ""},
        {"udp://nohost.invalid:514", Sink::system, ""},  // unresolved: no silent sink
        {"@/app.log", Sink::file, "app.log"},
        {"udp://127.0.0.1:0", Sink::file, "udp:/127.0.0.1:0"},
        {"@/missing/dir/app.log", Sink::system, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        in_logger_child([&] {
            testsupport::TempDir dir;
            ASSERT_EQ(::chdir(dir.path().c_str()), 0);
            ASSERT_EQ(::mkdir("udp:", 0755), 0);
            const std::string err_path = dir.file("stderr");
            // Standard error now goes to err_path, which the Sink::err case reads back.
            ASSERT_TRUE(testsupport::redirect_standard_streams("", err_path));
            ::umask(0);
            UdpReceiver udp;
            std::string target = c.target;
            // The receiver's own URL is known only once it exists, so "#" is replaced here.
            if (target == "#") target = udp.url();
            if (!target.empty() && target[0] == '@') target = dir.path() + target.substr(1);

            // The tag and the pid form the expected ending, e.g. "tagged[1234]: the line\n" for
            // pid 1234.
            Syslog::set_tag("tagged");
            framework::redirect_log(target);
            // Cleared after the redirect, so only the line logged below is counted.
            system_lines().clear();
            Syslog::log(4, "the line");
            // Compared as a suffix, so whatever the sink writes before the tag is not checked.
            const std::string ending = "tagged[" + std::to_string(::getpid()) + "]: the line\n";
            switch (c.sink) {
                case Sink::system:
                    EXPECT_EQ(system_lines().size(), 1u);
                    break;
                case Sink::udp:
                    EXPECT_TRUE(system_lines().empty());
                    // A datagram is checked only for the message and the two fields before it.
                    EXPECT_NE(udp.receive().find(" - - the line"), std::string::npos);
                    break;
                case Sink::err: {
                    EXPECT_TRUE(system_lines().empty());
                    const std::string got = testsupport::read_file(err_path);
                    // Guards the suffix below against a read shorter than the expected ending.
                    ASSERT_GE(got.size(), ending.size());
                    EXPECT_EQ(got.substr(got.size() - ending.size()), ending);
                    break;
                }
                case Sink::file: {
                    EXPECT_TRUE(system_lines().empty());
                    const std::string path = dir.file(c.file);
                    const std::string got = testsupport::read_file(path);
                    ASSERT_GE(got.size(), ending.size());
                    EXPECT_EQ(got.substr(got.size() - ending.size()), ending);
                    struct stat st {};
                    ASSERT_EQ(::stat(path.c_str(), &st), 0);
                    // Expects 0644 even though the umask was set to 0, so the mode comes from the
                    // code that opens the file.
                    EXPECT_EQ(st.st_mode & 07777, 0644u);
                    // Appends: a later redirect to the same file keeps the first line.
                    framework::redirect_log(target);
                    Syslog::log(4, "second");
                    // Two newlines in the file show that the second redirect appended instead of
                    // truncating.
                    EXPECT_EQ(testsupport::count_of(testsupport::read_file(path), "\n"), 2u);
                    break;
                }
            }
        });
    }
}

}  // namespace
