// A route token: its decoded payload for the token parser, and the whole token (base64 of a
// header and of the input) in the "VEX-ROUTE" field for the rule that routes by it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "rules/route-token-parser.hpp"
#include "rules/route_answer.hpp"
#include "rules/rule_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    RouteTokenParser parser("mav");
    if (parser.parse(input)) {
        const std::string_view path = parser.get();
        for (const char c : path)
            if (c >= 'A' && c <= 'Z') fuzz::fail("the node path is not lowercased", input);
    } else if (parser.error.empty()) {
        fuzz::fail("a refused token without an error text", input);
    }

    static rules_test::FakeOwner* owner = [] {
        auto* made = new rules_test::FakeOwner();
        made->topology = rules_test::make_snapshot();
        made->rules["VexRoute"] = {{"enabled", true}, {"actionIfRepair", "slave"}};
        return made;
    }();
    static VexRouteRule* rule = new VexRouteRule(*owner);
    boost::beast::http::fields fields;
    fields.insert("VEX-ROUTE", rules_test::base64(R"({"alg":"none","typ":"JWT"})") + "." + rules_test::base64(input) + ".");
    try {
        const Result result = rule->get_route({"fuzz", fields, "/r?x=1"});
        if (result.type == Result::Route || result.type == Result::Error) {
            const std::string body = write_route_answer(result);
            if (!nlohmann::json::accept(body)) fuzz::fail("the rule's answer is no JSON", body);
        }
    } catch (const std::exception&) {
        // The chain driver logs it and asks the next rule.
    }
    return 0;
}
