// The registry role's synchronisation statistics and their stats file.
#include "roles/registry_stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/syslog.hpp"
#include "support/file_log_test.hpp"
#include "support/test_support.hpp"

using nlohmann::json;
using testing::HasSubstr;

namespace {

json read(registry::SyncStats& stats) {
    return stats.with([](const json& s) { return s; });
}

void set_uuid(registry::SyncStats& stats, const std::string& uuid) {
    stats.with([&](json& s) { s["uuid"] = uuid; });
}

// Log lines go to a file of the test's directory, read back without their prefix.
class SyncStatsTest : public testsupport::FileLogTest {};

TEST_F(SyncStatsTest, MissingStatsFileIsNoWarningButAnUnreadableOneIs) {
    framework::Syslog::set_log_level("warning");
    registry::SyncStats first_run(dir.file("stats.json"));
    EXPECT_EQ(read(first_run), json::object());
    EXPECT_THAT(log_messages(), testing::Not(testing::Contains(HasSubstr("not available"))));

    registry::SyncStats unreadable(dir.path());  // a directory cannot be mapped
    EXPECT_EQ(read(unreadable), json::object());
    EXPECT_THAT(log_messages(), testing::Contains("config: '" + dir.path() + "' not available"));
    EXPECT_THAT(log_messages(), testing::Contains(testing::StartsWith("config: registry: stats file: ")));
}

TEST_F(SyncStatsTest, MissingStatsFileGivesAnEmptyObjectUntilItHoldsMembers) {
    const std::string path = dir.file("stats.json");
    registry::SyncStats stats(path);
    EXPECT_EQ(read(stats), json::object());
    EXPECT_THAT(log_messages(), testing::Contains("config: '" + path + "' not available"));

    // Still empty: the file is read again, and now it is there.
    dir.write("stats.json", R"({"uuid": "u-1", "other": [1, 2]})");
    EXPECT_EQ(read(stats)["uuid"], "u-1");
    // Holding members, it is not read again.
    dir.write("stats.json", R"({"uuid": "u-2"})");
    EXPECT_EQ(read(stats)["uuid"], "u-1");
}

TEST_F(SyncStatsTest, WritesTheStatisticsIndentedAndKeepsOtherMembers) {
    const std::string path = dir.file("stats.json");
    {
        registry::SyncStats stats(path);
        stats.with([](json& s) {
            s["uuid"] = "u-7";
            s["sync_time"] = 1700000000123;
        });
        EXPECT_TRUE(stats.write());
    }
    EXPECT_EQ(testsupport::read_file(path), "{\n    \"sync_time\": 1700000000123,\n    \"uuid\": \"u-7\"\n}");
    EXPECT_FALSE(testsupport::file_exists(path + ".tmp"));

    dir.write("stats.json", R"({"keep": {"a": 1}, "uuid": "old"})");
    registry::SyncStats stats(path);
    set_uuid(stats, "new");
    EXPECT_TRUE(stats.write());
    EXPECT_EQ(json::parse(testsupport::read_file(path)), json({{"keep", {{"a", 1}}}, {"uuid", "new"}}));
}

TEST_F(SyncStatsTest, UnusedStatisticsAreWrittenAsNull) {
    const std::string path = dir.file("stats.json");
    registry::SyncStats stats(path);
    EXPECT_TRUE(stats.write());
    EXPECT_EQ(testsupport::read_file(path), "null");
}

TEST_F(SyncStatsTest, MalformedStatsFileThrowsTheParserError) {
    const std::string path = dir.write("stats.json", "{\"uuid\": ");
    registry::SyncStats stats(path);
    EXPECT_THROW(read(stats), json::parse_error);
}

// A path with a colon is one file name: what is written is read back by the next role.
TEST_F(SyncStatsTest, StatsPathWithAColonIsReadWhereItIsWritten) {
    const std::string path = dir.file("stats:/uuid");
    ::mkdir(dir.file("stats:").c_str(), 0755);
    {
        registry::SyncStats stats(path);
        set_uuid(stats, "u-9");
        ASSERT_TRUE(stats.write());
    }
    registry::SyncStats next(path);
    EXPECT_EQ(read(next), json({{"uuid", "u-9"}}));
}

TEST_F(SyncStatsTest, WritesThatCannotSucceedLeaveNothingBehind) {
    registry::SyncStats no_path("");
    set_uuid(no_path, "x");
    EXPECT_FALSE(no_path.write());

    registry::SyncStats no_dir(dir.file("missing/stats.json"));
    set_uuid(no_dir, "x");
    EXPECT_FALSE(no_dir.write());

    // A directory in the way: the temporary file is not left behind, the directory stays.
    ::mkdir(dir.file("taken").c_str(), 0755);
    registry::SyncStats taken(dir.file("taken"));
    set_uuid(taken, "x");
    EXPECT_FALSE(taken.write());
    EXPECT_FALSE(testsupport::file_exists(dir.file("taken.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("taken").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
