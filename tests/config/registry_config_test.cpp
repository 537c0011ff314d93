/*
 * Tests the registry section. It reads "url", "stats" and "confgen" as strings and parses
 * "callback_url" into its address, port and path. A missing or mistyped key throws with the
 * library's text. A callback URL without a scheme or with port 0 is refused. An absent section
 * throws "is off". The document loader keeps the rest of the configuration when only this section
 * fails, logs the cause, and takes the section back on a later good load.
 */
#include "config/registry-config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/syslog.hpp"
#include "config/config.hpp"
#include "support/file_log_test.hpp"
#include "support/test_support.hpp"

using nlohmann::json;
using testing::HasSubstr;

namespace {

// The stats path is a parameter so one test can check that the value passes through unchanged.
json section_doc(const std::string& stats = "/tmp/none.json") {
    return {{"type", "ZEB"},
            {"mav_root", "/mav"},
            {"registry",
             {{"url", "http://127.0.0.1:9800"},
              {"callback_url", "http://127.0.0.1:9801/notice?gw=1"},
              {"stats", stats},
              {"confgen", "/usr/bin/confgen"}}}};
}

// Returns the exception's text, or "" when the section loads.
std::string failure_of(const json& doc) {
    try {
        RegistryConfig section(doc);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Log lines go to a file of the test's directory, read back without their prefix.
class RegistryConfigTest : public testsupport::FileLogTest {};

TEST(RegistryConfig, ReadsItsFourKeys) {
    RegistryConfig section(section_doc("/var/stats.json"));
    EXPECT_EQ(section.url, "http://127.0.0.1:9800");
    EXPECT_EQ(section.callback_url.text, "http://127.0.0.1:9801/notice?gw=1");
    EXPECT_EQ(section.callback_url.address, "127.0.0.1");
    EXPECT_EQ(section.callback_url.port, "9801");
    // The path keeps the query string as written.
    EXPECT_EQ(section.callback_url.path, "/notice?gw=1");
    EXPECT_EQ(section.stats, "/var/stats.json");
    EXPECT_EQ(section.confgen, "/usr/bin/confgen");
}

TEST(RegistryConfig, FailuresNameTheirCause) {
    struct Case {
        const char* what;
        json patch;  // merged into "/registry"; a null member removes the key
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no url", {{"url", nullptr}}, "key 'url' not found"},
        {"no callback", {{"callback_url", nullptr}}, "key 'callback_url' not found"},
        {"no stats", {{"stats", nullptr}}, "key 'stats' not found"},
        {"no confgen", {{"confgen", nullptr}}, "key 'confgen' not found"},
        {"url not a string", {{"url", 5}}, "type must be string, but is number"},
        {"confgen not a string", {{"confgen", json::array()}}, "type must be string, but is array"},
        {"callback without scheme", {{"callback_url", "127.0.0.1:9801/x"}}, "invalid callback URL"},
        {"callback with port 0", {{"callback_url", "http://127.0.0.1:0/x"}}, "invalid callback URL"},
        {"callback not a string", {{"callback_url", true}}, "type must be string, but is boolean"},
    };
    for (const auto& c : cases) {
        json doc = section_doc();
        // merge_patch removes a key whose patch value is null, which is how the "no ..." cases
        // delete one key.
        doc["registry"].merge_patch(c.patch);
        EXPECT_THAT(failure_of(doc), HasSubstr(c.expected)) << c.what;
    }

    json off = section_doc();
    off.erase("registry");
    // A document without the member fails with exactly "is off", not with a missing-key error.
    EXPECT_EQ(failure_of(off), "is off");
    // A member that is present is a section, whatever its value: it fails on its keys.
    EXPECT_NE(failure_of({{"registry", 1}}), "");
    EXPECT_NE(failure_of({{"registry", 1}}), "is off");
}

// The load succeeds although "confgen" is missing: the registry is off, other settings such as
// mav_root are still read, and the log line holds the section name followed by the library's text.
TEST_F(RegistryConfigTest, FailedSectionLeavesOnlyTheRegistryOff) {
    json doc = section_doc();
    doc["registry"].erase("confgen");
    Config config;
    ASSERT_TRUE(config.load(dir.write("c.json", doc.dump())));
    EXPECT_EQ(config.get_registry(), nullptr);
    EXPECT_EQ(config.get_mav_root(), "/mav");
    EXPECT_THAT(log_messages(),
                testing::Contains("config: registry: [json.exception.out_of_range.403] key 'confgen' not found"));

    // Loading a good document into the same Config brings the registry back.
    ASSERT_TRUE(config.load(dir.write("c.json", section_doc().dump())));
    ASSERT_NE(config.get_registry(), nullptr);
    EXPECT_EQ(config.get_registry()->confgen, "/usr/bin/confgen");
}

}  // namespace
