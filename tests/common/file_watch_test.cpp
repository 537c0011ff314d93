// The watch on files' directories: every way a file is renewed is told at the next ask, an
// ask with nothing changed says so, and a watch that can no longer tell says that too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/file_watch.hpp"
#include "support/test_support.hpp"

namespace {

using framework::FileWatch;
using testsupport::TempDir;

TEST(FileWatch, EveryRenewalIsToldAtTheNextAsk) {
    TempDir dir;
    const std::string served = dir.write("served.pem", "first");
    ::mkdir((dir.path() + "/archive").c_str(), 0755);
    const std::string target = dir.write("archive/cert1.pem", "one");
    const std::string link = dir.file("live.pem");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"written in place", [&] { dir.write("served.pem", "again"); }},
        {"a new file renamed over it",
         [&] {
             dir.write("served.pem.new", "renamed");
             ASSERT_EQ(std::rename(dir.file("served.pem.new").c_str(), served.c_str()), 0);
         }},
        {"its times set (touch)", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, served.c_str(), nullptr, 0), 0); }},
        {"the file a link leads to, written in place", [&] { dir.write("archive/cert1.pem", "two"); }},
        {"the link pointed elsewhere",
         [&] {
             const std::string second = dir.write("archive/cert2.pem", "three");
             ASSERT_EQ(::symlink(second.c_str(), dir.file("live.new").c_str()), 0);
             ASSERT_EQ(std::rename(dir.file("live.new").c_str(), link.c_str()), 0);
         }},
        {"removed", [&] { ASSERT_EQ(std::remove(served.c_str()), 0); }},
        {"back again", [&] { dir.write("served.pem", "back"); }},
    };
    FileWatch watch;
    ASSERT_TRUE(watch.add({served, link, "/etc/ssl/certs"}));
    EXPECT_FALSE(watch.changed()) << "nothing changed yet";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        test.change();
        EXPECT_TRUE(watch.changed());
        EXPECT_FALSE(watch.changed()) << "told once";
        EXPECT_TRUE(watch.usable());
    }
}

TEST(FileWatch, AWatchThatCannotTellSaysSo) {
    FileWatch missing;
    EXPECT_FALSE(missing.add({"/nonexistent-directory/served.pem"}));
    EXPECT_FALSE(missing.usable());
    EXPECT_TRUE(missing.changed()) << "the files must be looked at";

    // A watched directory that goes away takes its watch with it: changes from then on could
    // not be told, so every ask says "changed".
    auto dir = std::make_unique<TempDir>();
    const std::string file = dir->write("served.pem", "x");
    FileWatch gone;
    ASSERT_TRUE(gone.add({file}));
    dir.reset();
    EXPECT_TRUE(gone.changed());
    EXPECT_FALSE(gone.usable());
    EXPECT_TRUE(gone.changed());
}

}  // namespace
