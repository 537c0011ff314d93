#pragma once
// The PELL registry's REST interface as the registry role speaks it: the targets of its calls,
// the bodies it sends, and the reading of the registry's answers and deployment units. Plain
// functions of their arguments: no state, no input or output; the role sends and receives.
//
// Everything read here comes from the network: a member that is missing, of the wrong type or
// out of its type's range throws (the JSON library's exception, or std::out_of_range and
// std::invalid_argument with the texts below) and nothing made up takes its place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "network/url.hpp"

namespace registry {

// The subscription (PATCH) target, include list and filter.
inline constexpr std::string_view kSubscribeTarget =
    "/api/v1/topologies?graph_processing_mode=COMPOSITE&include=[\"subsystems\","
    "\"subsystems.deployment_units\",\"subsystems.deployment_units.deployment_unit_instances\","
    "\"subsystems.deployment_units.deployment_unit_instances.subscription\","
    "\"subsystems.deployment_units.deployment_unit_instances.subscription."
    "subscription_gateway_filter\"]&cayenneExp=code=\"RUNTIME_TOPOLOGY\" and "
    "subsystems.code=\"ORU\" and subsystems.deployment_units.code=\"oru-nginx\"";
// The status report (PATCH) target.
inline constexpr std::string_view kStatusTarget = "/api/v1/topologies?graph_processing_mode=COMPOSITE";
// The bytes of a run's error text that a status report carries at most.
inline constexpr std::size_t kErrorLimit = 4095;

// The deletion (DELETE) target of the subscription `id`.
std::string unsubscribe_target(std::int32_t id);
// The deployment-unit query (GET) target: the units of the gateway type `gw_type` under the
// platform root `mav_root` modified after `from` (milliseconds; 0 asks for all of them).
std::string units_target(std::string_view gw_type, std::string_view mav_root, std::int64_t from);

// The number `key` of `parent` as a T (std::int32_t or std::int64_t). One that T cannot hold
// throws std::out_of_range ("\"<key>\" out of range: <value>"); a fractional number that fits is
// cut toward zero; anything but a number fails with the library's own error.
template <typename T>
T read_integer(const nlohmann::json& parent, const char* key);

// The subscription body: the instance `uuid` of this gateway, the callback address the
// registry posts its notices to, and the filter of the notices wanted.
nlohmann::json subscription_body(const framework::Url& callback, std::string_view gw_type,
                                 std::string_view mav_root, std::string_view uuid);

// One unit's outcome, as a status report tells it.
struct Status {
    std::string subsystem;
    std::string unit;
    std::int64_t revision = 0;
    bool ok = false;
    std::string error;  // the run's error text, as long as it came
};
// The status report body of the instance `uuid`; the error text is moved into it, cut to at
// most kErrorLimit bytes, never inside a UTF-8 character.
nlohmann::json status_body(Status&& status, std::string uuid, std::string_view mav_root);

// The compact text of a body; bytes that are not UTF-8 (a confgen's standard error may hold
// any) are replaced rather than failing the whole message.
std::string body_text(const nlohmann::json& body);

// A subscribe answer, read in the order the role stores what it reads: the construction
// parses the body and finds the instance; then uuid, id and expiry are read one at a time, so
// that what was read before a failure has been taken already.
class SubscriptionAnswer {
public:
    explicit SubscriptionAnswer(std::string_view body);
    // The instance uuid.
    std::string uuid() const;
    // The subscription id (32 bits).
    std::int32_t id() const;
    // The subscription's expiry, milliseconds since the Unix epoch (64 bits).
    std::int64_t expiry_ms() const;

private:
    nlohmann::json doc;
    const nlohmann::json* instance = nullptr;  // into `doc`
};

// A deployment-unit query's answer: "data" and "total" (32 bits), both required, "data" checked
// first. "total", not the length of "data", says how many units to apply.
struct UnitsAnswer {
    nlohmann::json data;
    std::int32_t total = 0;
};
UnitsAnswer read_units(std::string_view body);

// A unit's modification time, "last_modify_time" (64 bits): its revision.
std::int64_t unit_time(const nlohmann::json& unit);

// What confgen is run for: a deletion (an "action" of "DELETED", any case, with "deploymentUnit"
// and "subsystem" at the top level) or an update (the two under "custom_objects" and the
// gateway type). Throws for an item that is not an object, a missing or non-string member and
// a member that holds a NUL byte ("\"<key>\" holds a NUL byte"), which would end the argument or
// the log line early and name another unit.
struct UnitRef {
    bool deletion = false;
    std::string unit;
    std::string subsystem;
};
UnitRef read_unit(const nlohmann::json& item, std::string_view gw_type);

}  // namespace registry
