// The registry role's side of the PELL registry's REST interface: targets, bodies, and the
// reading of the registry's answers and units, without a role or a network.
#include "roles/registry_protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;
using testing::HasSubstr;

namespace {

// The instance of a topology body, where every body the role sends carries its payload.
const json& instance_of(const json& body) {
    // Each level takes its first element through at(), so a body without that path throws
    // json::out_of_range instead of reading past an empty array.
    return body.at(0).at("subsystems").at(0).at("deployment_units").at(0).at("deployment_unit_instances").at(0);
}

TEST(RegistryProtocol, TargetsNameTheirSubjects) {
    EXPECT_EQ(registry::unsubscribe_target(7), "/api/v1/subscriptions/7");
    // The minimum of int32 is written as an expression because the literal 2147483648 alone is not
    // an int, so negating it would not give an int either; the target shows the sign as it is.
    EXPECT_EQ(registry::unsubscribe_target(-2147483647 - 1), "/api/v1/subscriptions/-2147483648");
    // The expected target is the unencoded text: the gateway type fills includeCustomObjects, the
    // node path and the time go into the filter, and the time is quoted as a string there.
    EXPECT_EQ(registry::units_target("ZEB", "/mav", 1234),
              R"(/api/v1/deployment_units?includeCustomObjects=ZEB&cayenneExp=subsystem.topology.code="CONFIG_TOPOLOGY")"
              R"( and node_path="/mav" and last_modify_time > "1234")");
}

TEST(RegistryProtocol, SubscriptionBodyCarriesTheInstanceInItsTopology) {
    const framework::Url callback("http://127.0.0.1:8080/pell/notice");
    // Arguments are the callback, the gateway type, the node path and the uuid; all four show up
    // in the instance below.
    const json body = registry::subscription_body(callback, "ZEB", "/mav", "u-1");
    // The text on the wire: members in ascending order, compact.
    const std::string want =
        R"([{"code":"RUNTIME_TOPOLOGY","subsystems":[{"code":"ORU","deployment_units":[{"code":"oru-nginx",)"
        R"("deployment_unit_instances":[{"physical_coordinate_host":)" + json(callback.host).dump() +
        R"(,"physical_coordinate_ip":"127.0.0.1","subscription":{"callback_url":"http://127.0.0.1:8080/pell/notice",)"
        R"("subscription_gateway_filter":{"gateway_type":"ZEB","node_path":"/mav"}},"uuid":"u-1"}],)"
        R"("node_path":"/mav"}]}]}])";
    // body_text dumps the body compactly, and nlohmann's default object keeps members sorted by
    // key, so this text is exact down to member order.
    EXPECT_EQ(registry::body_text(body), want);
}

// The error text is reported at no more than 4095 bytes. A cut at 4095 never splits a multi-byte
// UTF-8 character; it backs off to the character's first byte.
TEST(RegistryProtocol, StatusBodyCutsTheErrorTextOnACharacterBoundary) {
    struct Case {
        const char* what;
        std::string error;
        std::string reported;
    };
    // Worked case: 4094 'u' plus the two bytes of "é" plus a newline make 4097 bytes; a cut at
    // 4095 would leave half of "é", so the cut falls at 4094. Bytes that are no UTF-8 at all are
    // cut at exactly 4095.
    const std::vector<Case> cases = {
        {"short", "w1\nw2\n", "w1\nw2\n"},
        {"at the limit", std::string(4095, 'x'), std::string(4095, 'x')},
        {"beyond the limit", std::string(5000, 'x'), std::string(4095, 'x')},
        {"a character across the limit", std::string(4094, 'u') + "\xC3\xA9\n", std::string(4094, 'u')},
        {"bytes that are no UTF-8", std::string(4100, '\x80'), std::string(4095, '\x80')},
    };
    for (const auto& c : cases) {
        // From the expected properties: the first two fields join into the key suffix "s.web", the
        // third is the revision sent as the text "30", and false reports "FAIL".
        registry::Status status{"s", "web", 30, false, c.error};
        // The status is moved in, so each case builds a fresh one.
        const json body = registry::status_body(std::move(status), "u-1", "/mav");
        const json& instance = instance_of(body);
        EXPECT_EQ(instance.at("uuid"), "u-1") << c.what;
        // The three properties come in this order: status, revision, then error message.
        const json want = json::array({{{"key", "conf.apply.status.s.web"}, {"value", "FAIL"}},
                                       {{"key", "conf.apply.revision.s.web"}, {"value", "30"}},
                                       {{"key", "conf.apply.error.message.s.web"}, {"value", c.reported}}});
        EXPECT_EQ(instance.at("dynamic_properties"), want) << c.what;
    }
    // What is not UTF-8 is replaced in the text, not refused.
    registry::Status latin{"s", "web", 1, true, "\xE9t\xE9"};
    EXPECT_THAT(registry::body_text(registry::status_body(std::move(latin), "u-1", "/mav")),
                HasSubstr("\"\xEF\xBF\xBDt\xEF\xBF\xBD\""));
}

// A number the type cannot hold is as unusable as one of the wrong type: made to fit, it
// would be stored and sent back to the registry.
TEST(RegistryProtocol, IntegersOutsideTheirTypeAreRefused) {
    struct Case {
        const char* what;
        json value;
        // as64 works the same way: an empty value means std::out_of_range is expected when reading
        // as int64.
        std::optional<std::int64_t> as32;  // empty: refused
        std::optional<std::int64_t> as64;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The double -9.223372036854775808e18 is exactly the int64 minimum, so it is accepted.
    // 9.223372036854775808e18 is one past the int64 maximum, and the unsigned maximum is beyond
    // any signed 64-bit value; both are refused. Fractions are cut toward zero before the range
    // check, so 1e10 fits 64 bits but not 32.
    const std::vector<Case> cases = {
        {"small", 7, 7, 7},
        {"largest 32", 2147483647, 2147483647, 2147483647},
        {"one above 32", 2147483648LL, std::nullopt, 2147483648LL},
        {"one below 32", -2147483649LL, std::nullopt, -2147483649LL},
        {"fraction cut toward zero", -7.9, -7, -7},
        {"fraction beyond 32", 1e10, std::nullopt, 10000000000LL},
        {"beyond signed 64", 18446744073709551615ULL, std::nullopt, std::nullopt},
        {"smallest 64 as a fraction", -9.223372036854775808e18, std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {"one past 64 as a fraction", 9.223372036854775808e18, std::nullopt, std::nullopt},
        {"not a number", nan, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // read_integer reads the member "n" of this object, not a bare value.
        const json parent = {{"n", c.value}};
        if (c.as32)
            EXPECT_EQ(registry::read_integer<std::int32_t>(parent, "n"), *c.as32) << c.what;
        else
            EXPECT_THROW(registry::read_integer<std::int32_t>(parent, "n"), std::out_of_range) << c.what;
        if (c.as64)
            EXPECT_EQ(registry::read_integer<std::int64_t>(parent, "n"), *c.as64) << c.what;
        else
            EXPECT_THROW(registry::read_integer<std::int64_t>(parent, "n"), std::out_of_range) << c.what;
    }
    // The message names the member in quotes and shows the value as it was received.
    try {
        registry::read_integer<std::int32_t>(json{{"id", 2147483648LL}}, "id");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "\"id\" out of range: 2147483648");
    }
    // Anything but a number, or nothing, fails with the library's own error.
    EXPECT_THROW(registry::read_integer<std::int32_t>(json{{"id", "7"}}, "id"), json::type_error);
    EXPECT_THROW(registry::read_integer<std::int32_t>(json::object(), "id"), json::out_of_range);
}

// Nests the given subscription in the first instance of the first unit of the first subsystem of
// data[0], beside the uuid "u-1".
json subscribe_answer(const json& subscription) {
    return {{"data",
             json::array({{{"subsystems",
                            json::array({{{"deployment_units",
                                           json::array({{{"deployment_unit_instances",
                                                          json::array({{{"uuid", "u-1"},
                                                                        {"subscription", subscription}}})}}})}}})}}})}};
}

TEST(RegistryProtocol, SubscriptionAnswerIsReadMemberByMember) {
    // The answer is given as text and parsed by the constructor.
    const registry::SubscriptionAnswer good(subscribe_answer({{"id", 7}, {"expiration_date_msec", 1700000000123}}).dump());
    EXPECT_EQ(good.uuid(), "u-1");
    EXPECT_EQ(good.id(), 7);
    EXPECT_EQ(good.expiry_ms(), 1700000000123);

    // An expiry that cannot be read leaves the uuid and the id readable before it.
    const registry::SubscriptionAnswer late(subscribe_answer({{"id", 8}, {"expiration_date_msec", 1.5e300}}).dump());
    EXPECT_EQ(late.uuid(), "u-1");
    EXPECT_EQ(late.id(), 8);
    EXPECT_THROW(late.expiry_ms(), std::out_of_range);

    // An empty data array fails at construction with the library's out_of_range; truncated text
    // fails there with a parse_error.
    EXPECT_THROW(registry::SubscriptionAnswer(R"({"data": []})"), json::out_of_range);
    EXPECT_THROW(registry::SubscriptionAnswer("{\"data\": "), json::parse_error);
}

TEST(RegistryProtocol, UnitsAnswerNeedsDataAndATotalOf32Bits) {
    const registry::UnitsAnswer units = registry::read_units(R"({"total": 2, "data": [{"a": 1}, {"b": 2}]})");
    EXPECT_EQ(units.total, 2);
    EXPECT_EQ(units.data, json::parse(R"([{"a": 1}, {"b": 2}])"));
    // "data" is checked first, whatever "total" holds.
    EXPECT_THROW(registry::read_units(R"({"total": "x"})"), json::out_of_range);
    // With "data" present but no "total", the missing member fails with the library's
    // out_of_range.
    EXPECT_THROW(registry::read_units(R"({"data": []})"), json::out_of_range);
    // 4294967297 is 2^32 + 1, which int32 cannot hold, so it is refused with std::out_of_range.
    EXPECT_THROW(registry::read_units(R"({"total": 4294967297, "data": []})"), std::out_of_range);

    EXPECT_EQ(registry::unit_time(json{{"last_modify_time", 300}}), 300);
    // unit_time reads last_modify_time with the same range rule, so 1.5e300 is refused as beyond
    // int64.
    EXPECT_THROW(registry::unit_time(json{{"last_modify_time", 1.5e300}}), std::out_of_range);
}

TEST(RegistryProtocol, UnitIsADeletionOrAnUpdateOfTheGatewaysObjects) {
    // A deletion carries subsystem and deploymentUnit at top level; an update carries them under
    // custom_objects, keyed by the gateway type passed in.
    const registry::UnitRef deletion = registry::read_unit(
        json{{"action", "Deleted"}, {"subsystem", "sub1"}, {"deploymentUnit", "web"}}, "ZEB");
    EXPECT_TRUE(deletion.deletion);
    EXPECT_EQ(deletion.subsystem, "sub1");
    EXPECT_EQ(deletion.unit, "web");

    const registry::UnitRef update = registry::read_unit(
        json{{"custom_objects", {{"ZEB", {{"deploymentUnit", "web"}, {"subsystem", "sub1"}}}}}}, "ZEB");
    EXPECT_FALSE(update.deletion);
    EXPECT_EQ(update.subsystem, "sub1");
    EXPECT_EQ(update.unit, "web");

    // Another gateway's objects, a unit missing or of the wrong type, an item that is no object.
    EXPECT_THROW(registry::read_unit(json{{"custom_objects", {{"ABC", {{"deploymentUnit", "web"}, {"subsystem", "s"}}}}}},
                                     "ZEB"),
                 json::out_of_range);
    // Both "Deleted" and "DELETED" take the deletion path: the type_error just below can only come
    // from reading subsystem, since a missing custom_objects would give out_of_range.
    EXPECT_THROW(registry::read_unit(json{{"action", "DELETED"}, {"subsystem", "sub1"}}, "ZEB"), json::out_of_range);
    EXPECT_THROW(registry::read_unit(json{{"action", "DELETED"}, {"subsystem", 1}, {"deploymentUnit", "web"}}, "ZEB"),
                 json::type_error);
    EXPECT_THROW(registry::read_unit(json::array(), "ZEB"), json::type_error);

    // Cut at the NUL, the argument would name the unit "web".
    try {
        // The string is built with an explicit length of 5, so the NUL and the "x" after it are
        // part of the value.
        registry::read_unit(json{{"action", "DELETED"}, {"subsystem", "sub1"}, {"deploymentUnit", std::string("web\0x", 5)}},
                            "ZEB");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "\"deploymentUnit\" holds a NUL byte");
    }
}

}  // namespace
