/*
 * Tests TopologyArbiterBasic through a Fixture that registers two clients, A and B, drives the
 * arbiter's clock by hand and records cache stores in a FakeCache. Each update made inside
 * capture_child_log is made again right after it. Only the repeat counts in paths() and stores():
 * at the end of StartFromCache, two identical updates leave one store. The tests cover when
 * contours are added, kept, replaced or deleted, depending on which clients are fresh and on the
 * time stamps.
 */
#include "topology/topology_arbiter_basic.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/contour_builder.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::capture_child_log;
using testsupport::count_of;

// The timestamp defaults to 0, which TimeStampRules treats as a contour without a time stamp.
Contour make(std::string path, uint64_t timestamp = 0, uint16_t weight = 1) {
    return testsupport::contour(std::move(path)).parent("p.c").weight(weight).timestamp(timestamp);
}

// Stands in for the cache files: hands over an initial list and records every store.
class FakeCache : public TopologyCacheManager {
public:
    explicit FakeCache(std::list<Contour> initial = {}, bool active = true)
        : initial(std::move(initial)), active(active) {}
    // This returns a reference to the initial list rather than a copy of it.
    std::list<Contour>& get() override { return initial; }
    void update(const json& envelope) override { stored.push_back(envelope); }
    bool is_active() const override { return active; }

    std::list<Contour> initial;
    bool active;
    std::vector<json> stored;
};

const std::string A = "http://a/";
const std::string B = "http://b/";

// An arbiter with an injected steady clock, max_age 10 s.
struct Fixture {
    // The raw pointer is taken before the move. Without a cache, the unique_ptr is not moved and
    // dies when the constructor ends, so cache is reset and stores() reports 0 instead of reading
    // freed memory.
    explicit Fixture(std::list<Contour> initial = {}, bool with_cache = true) {
        auto fake = std::make_unique<FakeCache>(std::move(initial));
        cache = fake.get();
        arbiter = std::make_unique<TopologyArbiterBasic>(
            "p", 10, with_cache ? std::move(fake) : nullptr, [this] { return now; });
        if (!with_cache) cache = nullptr;
        arbiter->add_client(A);
        arbiter->add_client(B);
    }
    void update(const std::string& url, std::list<Contour> list) {
        arbiter->apply_update(url, std::move(list));
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        auto snapshot = arbiter->get();  // holds the list while it is read
        for (const auto& c : snapshot->get_contours()) out.push_back(c.path);
        return out;
    }
    size_t stores() const { return cache ? cache->stored.size() : 0; }

    std::chrono::steady_clock::time_point now{1000s};
    FakeCache* cache = nullptr;
    std::unique_ptr<TopologyArbiterBasic> arbiter;
};

using Paths = std::vector<std::string>;

// The first update is taken whole. After B has reported, an addition needs every fresh client to
// report the contour.
TEST(TopologyArbiter, ColdStartAddsFirstUpdateThenNeedsEveryFreshClient) {
    Fixture f;
    f.update(A, {make("p.x"), make("p.y")});
    EXPECT_EQ(f.paths(), (Paths{"p.x", "p.y"}));  // no check against B on the first update
    EXPECT_EQ(f.stores(), 1u);

    // At each step both clients are at most 2 s old, well within max_age, so B's lack of p.z
    // blocks the addition.
    f.now += 1s;
    f.update(B, {make("p.x"), make("p.y")});
    f.now += 1s;
    std::string log = capture_child_log([&] { f.update(A, {make("p.x"), make("p.y"), make("p.z")}); });
    EXPECT_EQ(count_of(log, "ARBITER: ADD rejected - client \"http://b/\" don't have contour \"p.z\" "),
              1u)
        << log;
    f.update(A, {make("p.x"), make("p.y"), make("p.z")});
    EXPECT_EQ(f.paths(), (Paths{"p.x", "p.y"}));
    f.update(B, {make("p.x"), make("p.y"), make("p.z")});
    EXPECT_EQ(f.paths(), (Paths{"p.x", "p.y", "p.z"}));
}

// B has never updated, so its missing list is ignored for p.c. p.a is deleted because no fresh
// client reports it any more.
TEST(TopologyArbiter, StartFromCache) {
    Fixture f({make("p.a", 1), make("p.b", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.a", "p.b"}));
    EXPECT_EQ(f.stores(), 0u);  // loading stores nothing
    EXPECT_EQ(f.arbiter->to_json()["success"], true);

    std::string log = capture_child_log([&] { f.update(A, {make("p.b", 1), make("p.c", 1)}); });
    EXPECT_NE(log.find("ARBITER: ADD client \"http://b/\" has too old update - ignored during "
                       "adding contour \"p.c\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ARBITER: DELETE contour \"p.a\" "), std::string::npos) << log;
    f.update(A, {make("p.b", 1), make("p.c", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.b", "p.c"}));
    EXPECT_EQ(f.stores(), 1u);
    // What is stored is exactly the arbiter's JSON envelope.
    EXPECT_EQ(f.cache->stored.back(), f.arbiter->to_json());
}

// A contour stays while any fresh client still reports it, and goes once none does.
TEST(TopologyArbiter, TwoFreshClients) {
    Fixture f;
    f.update(A, {make("p.x", 1)});
    f.update(B, {make("p.x", 1)});
    f.update(A, {make("p.x", 1), make("p.n", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.x"}));  // B lacks p.n
    // A stops reporting p.x: B's last list still holds it.
    f.update(A, {make("p.n", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.x"}));
    f.update(B, {make("p.x", 1), make("p.n", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.x", "p.n"}));
    // Now neither reports p.x.
    f.update(B, {make("p.n", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.n"}));
}

TEST(TopologyArbiter, StaleClientNeitherBlocksNorKeeps) {
    Fixture f;
    f.update(B, {make("p.old", 1)});
    // B last updated 11 s ago, which is more than max_age.
    f.now += 11s;  // B is now older than max_age
    f.update(A, {make("p.new", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.new"}));

    // Exactly max_age seconds old is still fresh.
    f.now += 11s;  // A is stale, so B adds p.b alone
    f.update(B, {make("p.new", 1), make("p.b", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.new", "p.b"}));
    // At 1032 s, B's update from 1022 s is exactly 10 s old and still fresh, so B blocks p.a.
    f.now += 10s;
    f.update(A, {make("p.new", 1), make("p.a", 1)});
    EXPECT_EQ(f.paths(), (Paths{"p.new", "p.b"}));  // p.a rejected by B, p.b kept by B
}

// A kept time stamp of 0 is replaced by any incoming one. Otherwise, only a strictly larger
// incoming stamp replaces it, so 7 against 0 keeps 7.
TEST(TopologyArbiter, TimeStampRules) {
    struct Case {
        uint64_t kept, incoming;
        bool replaced;
    };
    const Case cases[] = {{5, 5, false}, {5, 4, false}, {5, 6, true}, {0, 0, true},
                          {0, 3, true},  {7, 0, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.update(A, {make("p.a", c.kept, 1)});
        // The first update already stored once, so only the difference made by the second update
        // is checked.
        const size_t before = f.stores();
        f.update(A, {make("p.a", c.incoming, 2)});
        auto snapshot = f.arbiter->get();
        ASSERT_EQ(snapshot->get_contours().size(), 1u);
        const Contour& got = snapshot->get_contours().front();
        EXPECT_EQ(got.weight, c.replaced ? 2 : 1) << c.kept << " vs " << c.incoming;
        EXPECT_EQ(got.timestamp, c.replaced ? c.incoming : c.kept);
        // Every replacement rewrites the cache, even when nothing differs but the weight.
        EXPECT_EQ(f.stores() - before, c.replaced ? 1u : 0u) << c.kept << " vs " << c.incoming;
    }
    // A contour without a time stamp is rewritten by every update that carries it.
    Fixture f;
    for (int i = 0; i < 3; ++i) f.update(A, {make("p.a", 0, 1)});
    EXPECT_EQ(f.stores(), 3u);
}

// When A's update adds p.n, B's version (stamp 9, weight 3) beats A's (stamp 4, weight 5) because
// it is newer.
TEST(TopologyArbiter, AdditionTakesNewestFreshVersion) {
    Fixture f;
    f.update(A, {make("p.x", 1)});
    f.update(B, {make("p.x", 1), make("p.n", 9, 3)});
    f.update(A, {make("p.x", 1), make("p.n", 4, 5)});
    auto snapshot = f.arbiter->get();
    const Contour* n = snapshot->get_by_path("p.n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->timestamp, 9u);
    EXPECT_EQ(n->weight, 3);
}

// The contours are reported out of order, but the delete log lines come sorted by path.
TEST(TopologyArbiter, DeletionsInPathOrder) {
    Fixture f;
    f.update(A, {make("p.q"), make("p.b"), make("p.z"), make("p.a"), make("p.keep")});
    std::string log = capture_child_log([&] { f.update(A, {make("p.keep")}); });
    const auto a = log.find("DELETE contour \"p.a\" ");
    const auto b = log.find("DELETE contour \"p.b\" ");
    const auto q = log.find("DELETE contour \"p.q\" ");
    const auto z = log.find("DELETE contour \"p.z\" ");
    ASSERT_NE(z, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, q);
    EXPECT_LT(q, z);
}

// The duplicate is logged once, and the later element (weight 2) is the one kept.
TEST(TopologyArbiter, DuplicateInUpdate) {
    Fixture f;
    std::string log = capture_child_log([&] { f.update(A, {make("p.d", 5, 1), make("p.d", 6, 2)}); });
    EXPECT_EQ(count_of(log, "ARBITER: There is a duplicate of contour \"p.d\" in update from "
                         "\"http://a/\""),
              1u)
        << log;
    f.update(A, {make("p.d", 5, 1), make("p.d", 6, 2)});
    auto snapshot = f.arbiter->get();
    ASSERT_EQ(snapshot->get_contours().size(), 1u);
    EXPECT_EQ(snapshot->get_contours().front().weight, 2);
}

// Building the arbiter in a child logs the duplicate found in the cache list.
TEST(TopologyArbiter, DuplicateInInitialListLeavesOneElement) {
    std::string log = capture_child_log([] {
        TopologyArbiterBasic arbiter(
            "p", 10, std::make_unique<FakeCache>(std::list<Contour>{make("p.d", 1, 1), make("p.e"),
                                                                    make("p.d", 1, 2)}));
    });
    EXPECT_EQ(count_of(log, "There is a duplicate of contour \"p.d\""), 1u) << log;

    Fixture f({make("p.d", 1, 1), make("p.e"), make("p.d", 1, 2)});
    // p.d keeps its first place in the list, but it carries the later element's weight, which
    // to_json shows as loadPercent.
    EXPECT_EQ(f.paths(), (Paths{"p.d", "p.e"}));
    auto components = f.arbiter->to_json()["body"]["components"];
    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components[0]["loadPercent"], 2);  // the later element won
    // The one element is updated and deleted like any other.
    f.update(A, {make("p.d", 3, 9)});
    EXPECT_EQ(f.paths(), (Paths{"p.d"}));
    EXPECT_EQ(f.arbiter->to_json()["body"]["components"][0]["loadPercent"], 9);
}

// An update from an unknown url is logged and changes nothing: the list is not taken and nothing
// is stored.
TEST(TopologyArbiter, UnregisteredClientChangesNothing) {
    Fixture f;
    f.update(A, {make("p.a")});
    const size_t before = f.stores();
    std::list<Contour> list{make("p.b")};
    std::string log = capture_child_log([&] { f.arbiter->apply_update("http://c/", std::move(list)); });
    EXPECT_NE(log.find("ARBITER: Got topology update from not registered client. Url = "
                       "\"http://c/\"!"),
              std::string::npos)
        << log;
    f.arbiter->apply_update("http://c/", std::move(list));
    EXPECT_EQ(list.size(), 1u);  // stays with the caller
    EXPECT_EQ(f.paths(), (Paths{"p.a"}));
    EXPECT_EQ(f.stores(), before);
}

// apply_update swaps the client's last list with the one passed in, so the caller gets the
// previous list back. Registering A again keeps that list, so the second call returns {p.a, p.b}.
TEST(TopologyArbiter, SwapsTheListAndIgnoresReRegistration) {
    Fixture f;
    std::list<Contour> first{make("p.a"), make("p.b")};
    f.arbiter->apply_update(A, std::move(first));
    EXPECT_TRUE(first.empty());  // the record's old list was empty
    f.arbiter->add_client(A);    // keeps A's record and its last list
    std::list<Contour> second{make("p.a")};
    f.arbiter->apply_update(A, std::move(second));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second.back().path, "p.b");
}

// Without a cache, updates still apply. An inactive cache gets no update calls.
TEST(TopologyArbiter, WithoutCacheOrInactiveCacheNothingIsStored) {
    Fixture none({}, false);
    none.update(A, {make("p.a")});
    EXPECT_EQ(none.paths(), (Paths{"p.a"}));

    auto fake = std::make_unique<FakeCache>(std::list<Contour>{}, false);
    FakeCache* cache = fake.get();
    TopologyArbiterBasic arbiter("p", 10, std::move(fake));
    arbiter.add_client(A);
    arbiter.apply_update(A, {make("p.a")});
    EXPECT_TRUE(cache->stored.empty());
}

// "a" is found under the root "p" as p.a. Hashing "key" under "c", the parent p.c, gives one of
// its two equally weighted contours.
TEST(TopologyArbiter, SnapshotUsesRoot) {
    Fixture f;
    f.update(A, {make("p.a", 0, 10), make("p.b", 0, 10)});
    auto snapshot = f.arbiter->get();
    ASSERT_NE(snapshot->get_by_path("a"), nullptr);
    auto node = snapshot->get_by_hash("c", "key");
    ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(*node == "p.a" || *node == "p.b");
}

}  // namespace
