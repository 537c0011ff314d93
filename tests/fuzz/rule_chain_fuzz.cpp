// The router's rule chain over one request: the first line is the request target, every
// later line a header field "name: value". The rules run as the router runs them, against a
// snapshot with nodes in every mode; an answer a rule makes must be JSON.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "rules/route_answer.hpp"
#include "rules/rule_fixture.hpp"

namespace {

using nlohmann::json;

// Built once, on the first call, and never destroyed, so every input runs against the same
// snapshot and the same rule settings.
rules_test::FakeOwner& owner() {
    static rules_test::FakeOwner* o = [] {
        auto* made = new rules_test::FakeOwner();
        made->topology = rules_test::make_snapshot();
        // A rule that is on, with an empty routing table and an empty hash list; two rules below
        // share it.
        const json on = {{"enabled", true}, {"routing", json::object()}, {"hash", json::array()}};
        // Routing tables mix string targets with a number (5 under "n" and "num"), upper-case
        // targets, and targets without the "mav." prefix.
        made->rules["VexForceNode"] = {{"enabled", true}, {"routing", {{"foo", "mav.a.b"}, {"n", 5}}}};
        made->rules["VexGoNode"] = on;
        made->rules["VexOperationId"] = {{"enabled", true}, {"routing", {{"op", "mav.c2"}, {"x", "mav.rep"}}}, {"hash", {"A"}}};
        made->rules["VexRoute"] = {{"enabled", true}, {"actionIfRepair", "slave"}};
        made->rules["ZebHost"] = {{"enabled", true},
                                  {"routing", {{"api", "mav.c1"}, {"api-west", "c2"}, {"svc", "MAV.C2"}, {"gone", "mav.none"}, {"z", "mav.c0"}}},
                                  {"hash", {"A", "B"}}};
        made->rules["ZebNodeAlias"] = {{"enabled", true}, {"routing", {{"svc", "mav.c1"}, {"none", "mav.none"}}}, {"hash", json::array()}};
        made->rules["VexTenant"] = {{"enabled", true}, {"routing", {{"t1", "mav.c1"}, {"t0", "c0"}}}, {"hash", json::array()}};
        made->rules["Compat_19.4"] = {{"enabled", true},
                                             {"routing", {{"k", "mav.a.b"}, {"abc", "MAV.REP"}, {"gone", "mav.nothere"}, {"lost", "mav.lost"}, {"num", 5}}}};
        made->rules["NoRoute_Error404"] = on;
        return made;
    }();
    return *o;
}

const std::vector<std::unique_ptr<Rule>>& chain() {
    // Made once from owner(), which builds the owner first; the vector is never freed, like the
    // owner it reads.
    static auto* rules = new std::vector<std::unique_ptr<Rule>>(rules_test::make_chain(owner()));
    return *rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // first[0] is the request target and first[1] everything after the first newline, which is
    // read line by line below.
    const auto first = fuzz::split(input, '\n', 2);
    const std::string_view target = first[0];
    boost::beast::http::fields fields;
    for (std::string_view rest = first[1]; !rest.empty();) {
        const auto line = fuzz::split(rest, '\n', 2);
        rest = line[1];
        const auto colon = line[0].find(':');
        // A line with no colon, or with an empty name such as ": x", is dropped; "a: b" gives name
        // "a" and value "b".
        if (colon == std::string_view::npos || colon == 0) continue;
        // Only leading spaces are stripped from the value; tabs and trailing spaces stay.
        std::string_view value = line[0].substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        try {
            // A repeated name adds a second field rather than replacing the first.
            fields.insert(line[0].substr(0, colon), value);
        } catch (const std::exception&) {
            // A name the field container refuses never reaches the rules.
        }
    }
    // Runs once all lines are in, before any rule reads the request.
    Rule::headers_fixup(fields);
    const Rule::Request request{"fuzz", fields, target};
    for (const auto& rule : chain()) {
        if (!rule->is_enabled()) continue;
        try {
            const Result result = rule->get_route(request);
            // A skipping rule hands the request on; any other result ends the chain, and only
            // Route and Error answers are written and checked as JSON.
            if (result.type == Result::Skip) continue;
            if (result.type == Result::Route || result.type == Result::Error) {
                const std::string body = write_route_answer(result);
                if (!json::accept(body)) fuzz::fail("a rule's answer is no JSON", body);
            }
            break;
        } catch (const std::exception&) {
            // The router logs it and asks the next rule.
        }
    }
    // Every rule's statistics are dumped after each input, enabled or not, including rules the
    // chain never reached.
    for (const auto& rule : chain()) (void)rule->get_stats().dump();
    return 0;
}
