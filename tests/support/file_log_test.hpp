#pragma once
// A fixture whose tests log to a file of their own at level "debug"; log_messages() gives the
// messages of the lines written so far.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/syslog.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class FileLogTest : public testing::Test {
protected:
    void SetUp() override {
        log_path = dir.file("log");
        framework::Syslog::redirect(log_path);
        framework::Syslog::set_log_level("debug");
    }
    void TearDown() override { framework::Syslog::redirect(""); }

    std::vector<std::string> log_messages() { return log_file_messages(log_path); }

    TempDir dir;
    std::string log_path;
};

}  // namespace testsupport
