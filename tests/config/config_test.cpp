/*
 * Tests Config's reading of JSON files and its load rules: "path:pointer" references, the log
 * lines each step writes, which failures throw and which only refuse, per-section results, and a
 * reload that keeps the running configuration. The fixture redirects the process log to a file in
 * a temporary directory and counts the lines already there. The helpers then return only lines
 * written after that point, so each test sees just its own output. Most tests write documents with
 * `write`, call `load` or `read_json_file`, and check getters and log lines.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/syslog.hpp"
#include "config/proxy-config.hpp"
#include "support/test_support.hpp"

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Sends the process's log lines to a file of the test's own directory and reads them back.
class ConfigTest : public testing::Test {
protected:
    // Redirect comes before the level change so both of their log lines go to the new file; skip
    // is still 0 here, so `log_messages` returns every line, and that count becomes the start of
    // this test's own output.
    void SetUp() override {
        log_path = dir.file("log");
        framework::Syslog::redirect(log_path);
        framework::Syslog::set_log_level("debug");
        skip = log_messages().size();
    }

    // The messages logged since SetUp, without the file line's prefix.
    std::vector<std::string> log_messages() {
        std::vector<std::string> lines = testsupport::log_file_messages(log_path);
        // std::min keeps the erase in range if the file holds fewer lines than skip.
        lines.erase(lines.begin(), lines.begin() + std::min(skip, lines.size()));
        return lines;
    }

    // Returns the lines since SetUp that begin with prefix; rfind with position 0 only looks for a
    // match at the start.
    std::vector<std::string> lines_starting(const std::string& prefix) {
        std::vector<std::string> found;
        for (auto& line : log_messages())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

    // Returns the full path of the file created in the test's directory, ready to pass to `load`
    // or `read_json_file`.
    std::string write(const std::string& name, const std::string& content) {
        return dir.write(name, content);
    }

    testsupport::TempDir dir;
    std::string log_path;
    // Number of leading log lines to ignore; TlsGetters raises it during the test to leave out the
    // lines `load` wrote.
    std::size_t skip = 0;
};

// The smallest document the tests load successfully: both required top-level keys are present and
// non-empty.
const char* const kMinimal = R"({"type": "ZEB", "mav_root": "/mav"})";

TEST_F(ConfigTest, FileReferencesSelectWhatTheyName) {
    const std::string conf = write("conf.json", R"({"gateway": {"type": "ZEB"}, "a": 1})");
    const json whole = json::parse(testsupport::read_file(conf));
    struct Case {
        std::string suffix;
        json expected;
    } cases[] = {
        {"", whole},
        {":/gateway", json{{"type", "ZEB"}}},
        {":/gateway/type", "ZEB"},
        {":", whole},             // the empty pointer is the whole document
        {":/a:b", whole},         // three parts: the parts after the file name are ignored
        {":/missing", json::object()},
        {":no-slash", json::object()},  // a malformed pointer
    };
    // A reference that names a missing pointer, or one that does not start with '/', yields an
    // empty object rather than an exception.
    for (const auto& c : cases)
        EXPECT_EQ(Config::read_json_file(conf + c.suffix), c.expected) << c.suffix;
}

// Reads one whole file, two pointers into it, an absent file and an empty file, then checks the
// exact sequence of "config: " lines they produce.
TEST_F(ConfigTest, FileReferenceLogLines) {
    const std::string conf = write("conf.json", R"({"a": 1})");
    Config::read_json_file(conf);
    Config::read_json_file(conf + ":/a");
    Config::read_json_file(conf + ":/missing");
    const std::string missing = dir.file("nowhere.json") + ":/a";
    EXPECT_EQ(Config::read_json_file(missing), json::object());
    const std::string empty = write("empty.json", "");
    EXPECT_EQ(Config::read_json_file(empty), json::object());

    const auto lines = lines_starting("config: ");
    // Three "read file" lines, one out_of_range text for "/missing", and two lines for each of the
    // two unavailable files: 3 + 1 + 2 × 2 = 8.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "config: read file '" + conf + "'");
    EXPECT_EQ(lines[1], "config: read file '" + conf + "' -> /a");
    EXPECT_EQ(lines[2], "config: read file '" + conf + "' -> /missing");
    EXPECT_THAT(lines[3], StartsWith("config: [json.exception.out_of_range"));
    // The line of an unavailable file stays as it is; the next one says why.
    EXPECT_EQ(lines[4], "config: '" + missing + "' not available");
    EXPECT_EQ(lines[5], "config: '" + missing + "': No such file or directory");
    EXPECT_EQ(lines[6], "config: '" + empty + "' not available");
    EXPECT_EQ(lines[7], "config: '" + empty + "': empty file");
}

TEST_F(ConfigTest, UnreadableFileSaysWhy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
    const std::string locked = write("locked.json", R"({"a": 1})");
    // Mode 0 clears every permission bit, so opening fails and the second log line carries the
    // system's "Permission denied" text.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(Config::read_json_file(locked), json::object());
    EXPECT_THAT(lines_starting("config: "), testing::ElementsAre("config: '" + locked + "' not available",
                                                                 "config: '" + locked + "': Permission denied"));
}

// Unlike an unavailable file, text that does not parse as JSON is not reduced to an empty object:
// the parser's exception reaches the caller.
TEST_F(ConfigTest, FileThatIsNotJsonThrowsTheParserError) {
    for (const char* text : {"{", "{} x", "not json", "{\"a\": 1,}"}) {
        const std::string conf = write("bad.json", text);
        EXPECT_THROW(Config::read_json_file(conf), json::parse_error) << text;
    }
    // Whitespace around a valid document is accepted.
    EXPECT_EQ(Config::read_json_file(write("ws.json", " {\"a\": 1} \n\t")), json({{"a", 1}}));
}

// A string is treated as a file reference and resolved; an object or a number is returned
// unchanged.
TEST_F(ConfigTest, GetJsonResolvesOnlyStrings) {
    const std::string conf = write("filter.json", R"({"f": [1, 2]})");
    EXPECT_EQ(Config::get_json(conf + ":/f"), json({1, 2}));
    EXPECT_EQ(Config::get_json(json{{"inline", true}}), json({{"inline", true}}));
    EXPECT_EQ(Config::get_json(json(5)), json(5));
}

// Each path gives either no document or an empty one, whether an object, an array or a pointer
// target; `load` returns false and the settings from first.json stay installed.
TEST_F(ConfigTest, EmptyDocumentsChangeNothing) {
    Config config;
    ASSERT_TRUE(config.load(write("first.json", R"({"type": "ZEB", "mav_root": "/first"})")));
    const std::string conf = write("c.json", R"({"inner": {}})");
    for (const std::string& path :
         {dir.file("missing.json"), write("empty.json", ""), write("obj.json", "{}"),
          write("arr.json", " [ ] "), conf + ":/inner", conf + ":/missing"}) {
        EXPECT_FALSE(config.load(path)) << path;
        EXPECT_EQ(config.get_mav_root(), "/first") << path;
    }
}

// The reason is the failing step's own text; the file and the key it concerns go beside it.
TEST_F(ConfigTest, TopLevelChecksFailInTheirOrder) {
    // The first two cases show that an empty mav_root is reported before an empty type, while the
    // `"type": 5` case fails as the type is read, before mav_root is looked at.
    struct Case {
        const char* doc;
        const char* message;  // the whole text, or a part of the library's text
        bool exact;
        const char* key;  // the key named beside it, "" for none
    } cases[] = {
        {R"({"type": "", "mav_root": ""})", "config: empty MAV path", true, R"("mav_root")"},
        {R"({"mav_root": ""})", "config: empty MAV path", true, R"("mav_root")"},
        {R"({"mav_root": "/m"})", "config: empty Gateway type", true, R"("type")"},
        {R"({"mav_root": "/m", "type": ""})", "config: empty Gateway type", true, R"("type")"},
        {R"({"type": "ZEB"})", "key 'mav_root' not found", false, R"("mav_root")"},
        {R"({"type": 5})", "type must be string", false, R"("type")"},  // read before "mav_root"
        {R"({"type": "ZEB", "mav_root": 5})", "type must be string, but is number", false, R"("mav_root")"},
        {R"({"type": "ZEB", "mav_root": "/m", "work_dir": 1})", "type must be string", false, R"("work_dir")"},
        {R"({"type": "ZEB", "mav_root": "/m", "pid_file": null})", "type must be string", false, R"("pid_file")"},
        {R"({"type": "ZEB", "mav_root": "/m", "log": {"level": 7}})", "type must be string", false,
         R"("log"/"level")"},
        {R"("text")", "cannot use value() with string", false, ""},
        {R"([1])", "cannot use value() with array", false, ""},
        {R"(17)", "cannot use value() with number", false, ""},
        {R"({"type": "ZEB", "mav_root": "/m",})", "parse error", false, ""},
    };
    // Each case first installs kMinimal, so the checks after the catch can show that a throwing
    // `load` leaves the installed settings in place.
    for (const auto& c : cases) {
        Config config;
        ASSERT_TRUE(config.load(write("good.json", kMinimal)));
        const std::string bad = write("bad.json", c.doc);
        try {
            config.load(bad);
            ADD_FAILURE() << "no exception for " << c.doc;
        } catch (const std::exception& e) {
            if (c.exact)
                EXPECT_STREQ(e.what(), c.message) << c.doc;
            else
                EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.doc;
            // The failure names the file and, when there is one, the key path; for example, the
            // log level case gives `in '<bad.json path>', key "log"/"level"`. An empty key string
            // makes `*c.key` false and adds nothing.
            EXPECT_EQ(config.get_load_failure(), "in '" + bad + "'" + (*c.key ? std::string(", key ") + c.key : ""))
                << c.doc;
        }
        EXPECT_EQ(config.get_gw_type(), "ZEB") << c.doc;  // the installed settings stay
        EXPECT_EQ(config.get_mav_root(), "/mav") << c.doc;
    }
}

TEST_F(ConfigTest, TopLevelValues) {
    Config config;
    ASSERT_TRUE(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/MAV/Root"})")));
    EXPECT_EQ(config.get_gw_type(), "ZEB");
    // mav_root is stored lower-cased: "/MAV/Root" becomes "/mav/root". With no work_dir the result
    // is empty, and with no pid_file it is the default shown.
    EXPECT_EQ(config.get_mav_root(), "/mav/root");
    EXPECT_EQ(config.get_work_dir(), "");
    EXPECT_EQ(config.get_pid_file(), "/tmp/travine.pid");

    // A pointer can select a nested object as the document; its extra "unknown" member does not
    // stop the load.
    ASSERT_TRUE(config.load(write("d.json", R"({"gateway": {"type": "T2", "mav_root": "/x",
        "work_dir": "/var/w", "pid_file": "/run/t.pid", "unknown": [1]}})") + ":/gateway"));
    EXPECT_EQ(config.get_gw_type(), "T2");
    EXPECT_EQ(config.get_mav_root(), "/x");
    EXPECT_EQ(config.get_work_dir(), "/var/w");
    EXPECT_EQ(config.get_pid_file(), "/run/t.pid");
}

TEST_F(ConfigTest, GettersBeforeTheFirstLoadAnswerEmpty) {
    const Config config;
    EXPECT_EQ(config.get_gw_type(), "");
    EXPECT_EQ(config.get_pid_file(), "");
    EXPECT_EQ(config.get_router(), nullptr);
    EXPECT_EQ(config.get_proxy("proxy"), nullptr);
    EXPECT_TRUE(config.get_proxies().empty());
    // Compares addresses: before any load, the TLS getter returns a reference to the shared
    // k_empty_json object, not a copy.
    EXPECT_EQ(&config.get_server_ssl(), &k_empty_json);
}

TEST_F(ConfigTest, AbsentSectionsAreOff) {
    Config config;
    ASSERT_TRUE(config.load(write("c.json", kMinimal)));
    EXPECT_EQ(config.get_router(), nullptr);
    EXPECT_EQ(config.get_registry(), nullptr);
    EXPECT_EQ(config.get_topology_merger(), nullptr);
    EXPECT_TRUE(config.get_proxies().empty());
    // ElementsAre needs exactly these lines in this order: the read line, then one "is off" line
    // for each absent section.
    EXPECT_THAT(lines_starting("config: "),
                testing::ElementsAre(StartsWith("config: read file '"), "config: router: is off",
                                     "config: registry: is off",
                                     "config: topology_merger: is off",
                                     "config: proxy: is off"));
}

// Sections that are present but have unusable values each log one line, which is not "is off", and
// stay null.
TEST_F(ConfigTest, PresentSectionsThatFailAreLoggedAndOff) {
    Config config;
    ASSERT_TRUE(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/m",
        "router": null, "registry": 1, "topology_merger": {}})")));
    EXPECT_EQ(config.get_router(), nullptr);
    EXPECT_EQ(config.get_registry(), nullptr);
    EXPECT_EQ(config.get_topology_merger(), nullptr);
    for (const std::string name : {"router", "registry", "topology_merger"}) {
        const auto lines = lines_starting("config: " + name + ": ");
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_NE(lines[0], "config: " + name + ": is off");
    }
}

TEST_F(ConfigTest, ProxyMembersAreChosenByTheirFirstFiveCharacters) {
    Config config;
    ASSERT_TRUE(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/m",
        "proxy": {}, "Proxy_A": {}, "PROXY-front": {}, "prox": {}, "xproxy": {},
        "proxy_b": "not an object", "proxy_c": [1]})")));
    // A chosen member either becomes a proxy section or logs why it failed; the others are
    // ignored without a word.
    std::vector<std::string> failed;
    for (auto& line : lines_starting("config: proxy: "))
        if (line != "config: proxy: is off" && line.rfind("config: proxy: in \"", 0) != 0)
            failed.push_back(line);  // the second line of a failure names the proxy
    // A total of 3 matches the members whose first five characters are exactly "proxy": "proxy",
    // "proxy_b" and "proxy_c". "Proxy_A", "PROXY-front", "prox" and "xproxy" are not counted.
    EXPECT_EQ(failed.size() + config.get_proxies().size(), 3u);
    EXPECT_EQ(config.get_proxy("prox"), nullptr);
    EXPECT_EQ(config.get_proxy("proxy_b"), nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, section] : config.get_proxies()) keys.push_back(key);
    // Proxy sections come back in key order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // "is off" is logged only when no proxy section resulted.
    EXPECT_EQ(lines_starting("config: proxy: is off").size(), config.get_proxies().empty() ? 1u : 0u);
}

TEST_F(ConfigTest, TlsGetters) {
    struct Case {
        const char* ssl;  // the "ssl" member, or nullptr for none
        json server;
        json client;
        std::size_t error_lines;
    } cases[] = {
        {nullptr, json(), json(), 0},
        // The file that cannot be read is named, once.
        {R"({"server": {"cert": "s.pem"}})", json{{"cert", "s.pem"}}, json(), 1},
        {R"({"client": {"verify": false}})", json(), json{{"verify", false}}, 0},
        {R"("text")", json(), json(), 0},  // not a container: silently absent
        {R"([1, 2])", json(), json(), 2},  // "server" is no array index: logged
    };
    for (const auto& c : cases) {
        std::string doc = R"({"type": "ZEB", "mav_root": "/m")";
        if (c.ssl) doc += std::string(R"(, "ssl": )") + c.ssl;
        Config config;
        ASSERT_TRUE(config.load(write("c.json", doc + "}")));
        // Adds the lines `load` wrote to skip, so the lines checked next come only from the two
        // TLS getters.
        skip += log_messages().size();
        const json& server = config.get_server_ssl();
        const json& client = config.get_client_ssl();
        EXPECT_EQ(server, c.server) << doc;
        EXPECT_EQ(client, c.client) << doc;
        if (c.server.is_null()) {
            EXPECT_EQ(&server, &k_empty_json) << doc;
        }
        if (c.client.is_null()) {
            EXPECT_EQ(&client, &k_empty_json) << doc;
        }
        const auto lines = log_messages();
        EXPECT_EQ(lines.size(), c.error_lines) << doc;
        if (c.error_lines == 2) {
            EXPECT_THAT(lines[0], StartsWith("ssl/server: "));
            EXPECT_THAT(lines[1], StartsWith("ssl/client: "));
        }
        // Also skips the getter lines, so the next case starts from an empty view of the log.
        skip += lines.size();
    }
}

// The redirect inside "log" takes effect even though the numeric level then makes `load` throw, so
// other.log exists afterwards.
TEST_F(ConfigTest, LogSettingsAreAppliedBeforeTheDocumentIsChecked) {
    const std::string other = dir.file("other.log");
    Config config;
    EXPECT_THROW(config.load(write("c.json", R"({"log": {"redirect": ")" + other +
                                                     R"(", "level": 7}, "mav_root": "/m"})")),
                 json::type_error);
    EXPECT_TRUE(testsupport::file_exists(other));

    // A document that is not an object never reaches the log destination.
    framework::Syslog::redirect(log_path);
    // A top-level array throws before any "log" member is applied; "still here" landing in
    // log_path shows the destination was not changed to x.log.
    EXPECT_THROW(config.load(write("d.json", R"([{"log": {"redirect": "x.log"}}])")),
                 json::type_error);
    framework::Syslog::log(framework::Syslog::kWarning, "still here");
    EXPECT_EQ(lines_starting("still here").size(), 1u);
}

TEST_F(ConfigTest, LogLevelIsSetAtEveryLoad) {
    Config config;
    ASSERT_TRUE(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/m",
        "log": {"level": "debug"}})")));
    // The numbers follow the syslog priorities: "debug" is 7 and the warning level used when no
    // level is given is 4.
    EXPECT_EQ(framework::Syslog::get_log_level(), 7);
    ASSERT_TRUE(config.load(write("c.json", kMinimal)));  // no level: back to warnings
    EXPECT_EQ(framework::Syslog::get_log_level(), 4);
}

TEST_F(ConfigTest, ViewsStayValidUntilTheNextLoad) {
    Config config;
    ASSERT_TRUE(config.load(write("a.json", R"({"type": "A", "mav_root": "/a"})")));
    const std::string_view type = config.get_gw_type();
    EXPECT_FALSE(config.load(write("empty.json", "{}")));
    EXPECT_THROW(config.load(write("bad.json", R"({"type": "", "mav_root": "/b"})")),
                 std::runtime_error);
    // The view from the first load still reads "A" after one refused load and one throwing load,
    // since neither installed new settings.
    EXPECT_EQ(type, "A");
    ASSERT_TRUE(config.load(write("b.json", R"({"type": "B", "mav_root": "/b"})")));
    EXPECT_EQ(config.get_gw_type(), "B");
}

TEST_F(ConfigTest, CommandLineLogOptionsHoldForTheWholeLoad) {
    const std::string command_line = dir.file("command-line.log");
    const std::string document = dir.file("document.log");
    Config config;
    // The command-line file and level take precedence over the document's "log" redirect and level
    // on every load, so document.log is never created.
    config.set_log_options({command_line, "debug"});
    for (int load = 0; load < 2; ++load) {  // the start and a reload
        ASSERT_TRUE(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/m",
            "log": {"redirect": ")" + document + R"(", "level": "warning"}})")));
        EXPECT_EQ(framework::Syslog::get_log_level(), 7);
    }
    EXPECT_FALSE(testsupport::file_exists(document));
    const auto lines = testsupport::log_file_messages(command_line);
    // Each of the two loads logs its level line and its section lines to the command-line file: 2
    // of each.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "log level: debug"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "config: router: is off"), 2);

    // The document's level is still checked.
    EXPECT_THROW(config.load(write("d.json", R"({"log": {"level": 7}, "type": "Z", "mav_root": "/m"})")),
                 json::type_error);
}

// When a role that runs now fails in the new document, the whole reload throws, and the running
// proxy object stays as the same instance.
TEST_F(ConfigTest, ReloadInWhichARunningSectionFailsIsRefused) {
    const std::string good = R"({"type": "ZEB", "mav_root": "/m",
        "proxy": {"listen": "http://127.0.0.1:9000", "@u": {"http://127.0.0.1:1": {}}}})";
    Config config;
    ASSERT_TRUE(config.load(write("c.json", good)));
    const auto running = config.get_proxy("proxy");
    ASSERT_NE(running, nullptr);

    const char* const broken[] = {
        R"({"type": "ZEB", "mav_root": "/m",
            "proxy": {"listen": "http://127.0.0.1:9000", "@u": {"http://127.0.0.1:1": {"weight": "2"}}}})",
        R"({"type": "ZEB", "mav_root": "/m", "proxy": {"listen": "127.0.0.1:9000"}})",
    };
    for (const char* doc : broken) {
        try {
            config.load(write("c.json", doc));
            ADD_FAILURE() << doc << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not loaded: a running section fails (proxy); every role keeps its configuration");
        }
        EXPECT_EQ(config.get_proxy("proxy"), running) << doc;
    }
    // Only the first broken document logs a key path, down to "weight"; the listen address without
    // a scheme names only the section.
    EXPECT_THAT(lines_starting("config: proxy: in \"proxy\""),
                testing::ElementsAre(R"(config: proxy: in "proxy", key "@u"/"http://127.0.0.1:1"/"weight")",
                                     R"(config: proxy: in "proxy")"));

    // A failing section whose role does not run, or a section taken out, is no reason to refuse.
    ASSERT_TRUE(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/m", "router": {},
        "proxy": {"listen": "http://127.0.0.1:9001"}, "proxy-new": {}})")));
    EXPECT_EQ(config.get_proxy("proxy")->listen.port, "9001");
    EXPECT_EQ(config.get_proxy("proxy-new"), nullptr);
    // Dropping the proxy section is accepted and removes the running proxy.
    ASSERT_TRUE(config.load(write("c.json", kMinimal)));
    EXPECT_EQ(config.get_proxy("proxy"), nullptr);

    // The same for the other sections: a running one that fails is refused, one taken out is not.
    const std::string merger = R"({"type": "ZEB", "mav_root": "/m",
        "topology_merger": {"listen": "http://127.0.0.1:9002", "filter": []}})";
    ASSERT_TRUE(config.load(write("c.json", merger)));
    ASSERT_NE(config.get_topology_merger(), nullptr);
    // A string update_period_in_sec breaks the running merger, so the load is refused and the
    // merger stays.
    EXPECT_THROW(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/m",
        "topology_merger": {"listen": "http://127.0.0.1:9002", "filter": [], "update_period_in_sec": "5"}})")),
                 std::runtime_error);
    EXPECT_NE(config.get_topology_merger(), nullptr);
    ASSERT_TRUE(config.load(write("c.json", kMinimal)));
    EXPECT_EQ(config.get_topology_merger(), nullptr);
}

// A misspelled key is warned about at the level where it appears, including nested objects such as
// "topology" and ssl/server.
TEST_F(ConfigTest, KeysThatNothingReadsAreWarnedAbout) {
    Config config;
    ASSERT_TRUE(config.load(write("c.json", R"({"type": "ZEB", "mav_root": "/m", "routr": {}, "prox": 1,
        "proxy-x": "not a section", "log": {"levle": "debug"}, "ssl": {"server": {"crt": "a"}},
        "router": {"lisen": "x", "topology": {"urll": "x"}},
        "registry": {"url": "http://127.0.0.1:1", "callback_url": "http://127.0.0.1:2/n", "stats": "", "confgen": "",
                     "stat": 1}})")));
    const auto lines = lines_starting("config: ");
    for (const char* warning : {R"(config: unknown key "routr" at the top level)",
                                R"(config: unknown key "prox" at the top level)",
                                R"(config: log: unknown key "levle")",
                                R"(config: ssl/server: unknown key "crt")",
                                R"(config: router: unknown key "lisen")",
                                R"(config: router: unknown key "urll" in "topology")",
                                R"(config: registry: unknown key "stat")"})
        EXPECT_THAT(lines, testing::Contains(warning));
    // "proxy-x" begins with "proxy", so it is handled as a proxy member and gets no unknown-key
    // warning, while the four-character "prox" does.
    EXPECT_TRUE(lines_starting("config: unknown key \"proxy-x\"").empty());  // a proxy key: ignored
}

}  // namespace
