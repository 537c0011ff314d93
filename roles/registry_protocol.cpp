#include "roles/registry_protocol.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/json_limits.hpp"
#include "common/strings.hpp"

namespace registry {

using nlohmann::json;

namespace {

// A code goes into confgen's arguments and into log lines, where a NUL byte would end it
// early and name another unit: such an item is as unusable as one without the code.
void refuse_nul(const char* key, const std::string& code) {
    if (code.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string("\"") + key + "\" holds a NUL byte");
}

// The longest length of at most `limit` that does not split a UTF-8 character of `text`; in
// bytes that are no UTF-8, a plain `limit`.
std::size_t utf8_cut(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // A character has at most three continuation bytes (10xxxxxx) after its first one.
    for (std::size_t cut = limit; cut + 3 >= limit && cut > 0; --cut) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
    }
    return limit;
}

// The topology object that carries one instance of this gateway's unit.
json topology_of(json instance, std::string_view mav_root) {
    json unit = json::object();
    unit["code"] = "oru-nginx";
    unit["deployment_unit_instances"] = json::array({std::move(instance)});
    unit["node_path"] = std::string(mav_root);
    json subsystem = json::object();
    subsystem["code"] = "ORU";
    subsystem["deployment_units"] = json::array({std::move(unit)});
    json topology = json::object();
    topology["code"] = "RUNTIME_TOPOLOGY";
    topology["subsystems"] = json::array({std::move(subsystem)});
    return json::array({std::move(topology)});
}

json property(std::string key, std::string value) {
    json p = json::object();
    p["key"] = std::move(key);
    p["value"] = std::move(value);
    return p;
}

}  // namespace

std::string unsubscribe_target(std::int32_t id) { return "/api/v1/subscriptions/" + std::to_string(id); }

std::string units_target(std::string_view gw_type, std::string_view mav_root, std::int64_t from) {
    return "/api/v1/deployment_units?includeCustomObjects=" + std::string(gw_type) +
           "&cayenneExp=subsystem.topology.code=\"CONFIG_TOPOLOGY\" and node_path=\"" + std::string(mav_root) +
           "\" and last_modify_time > \"" + std::to_string(from) + "\"";
}

// One that T cannot hold is as unreadable as one of the wrong type: the library would wrap an
// integer and cast a fractional number (undefined beyond T's range), and a value made up that
// way would be stored and sent back.
template <typename T>
T read_integer(const json& parent, const char* key) {
    const json& value = parent.at(key);
    bool fits = true;
    if (value.is_number_unsigned()) {
        fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    } else if (value.is_number_float()) {
        // Both bounds are powers of two, exact as doubles; NaN fails both comparisons.
        constexpr double kBound = -static_cast<double>(std::numeric_limits<T>::min());
        const double whole = std::trunc(value.get<double>());
        fits = whole >= -kBound && whole < kBound;
    }
    if (!fits) throw std::out_of_range(std::string("\"") + key + "\" out of range: " + value.dump());
    return value.get<T>();
}

template std::int32_t read_integer<std::int32_t>(const json&, const char*);
template std::int64_t read_integer<std::int64_t>(const json&, const char*);

json subscription_body(const framework::Url& callback, std::string_view gw_type, std::string_view mav_root,
                       std::string_view uuid) {
    json filter = json::object();
    filter["gateway_type"] = std::string(gw_type);
    filter["node_path"] = std::string(mav_root);
    json subscription = json::object();
    subscription["callback_url"] = callback.text;
    subscription["subscription_gateway_filter"] = std::move(filter);
    json instance = json::object();
    instance["physical_coordinate_host"] = callback.host;
    instance["physical_coordinate_ip"] = callback.address;
    instance["subscription"] = std::move(subscription);
    instance["uuid"] = std::string(uuid);
    return topology_of(std::move(instance), mav_root);
}

json status_body(Status&& status, std::string uuid, std::string_view mav_root) {
    std::string error = std::move(status.error);
    if (error.size() > kErrorLimit) error.resize(utf8_cut(error, kErrorLimit));
    const std::string name = status.subsystem + "." + status.unit;
    json properties = json::array();
    properties.push_back(property("conf.apply.status." + name, status.ok ? "SUCCESS" : "FAIL"));
    properties.push_back(property("conf.apply.revision." + name, std::to_string(status.revision)));
    properties.push_back(property("conf.apply.error.message." + name, std::move(error)));
    json instance = json::object();
    instance["dynamic_properties"] = std::move(properties);
    instance["uuid"] = std::move(uuid);
    return topology_of(std::move(instance), mav_root);
}

std::string body_text(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

SubscriptionAnswer::SubscriptionAnswer(std::string_view body) : doc(json_tools::parse_bounded(body)) {
    instance = &doc.at(json::json_pointer("/data/0/subsystems/0/deployment_units/0/deployment_unit_instances/0"));
}

std::string SubscriptionAnswer::uuid() const { return instance->at("uuid").get<std::string>(); }

std::int32_t SubscriptionAnswer::id() const { return read_integer<std::int32_t>(instance->at("subscription"), "id"); }

std::int64_t SubscriptionAnswer::expiry_ms() const {
    return read_integer<std::int64_t>(instance->at("subscription"), "expiration_date_msec");
}

UnitsAnswer read_units(std::string_view body) {
    json doc = json_tools::parse_bounded(body);
    static_cast<void>(doc.at("data"));  // required, as "total" is: checked before any run
    UnitsAnswer answer;
    answer.total = read_integer<std::int32_t>(doc, "total");
    answer.data = std::move(doc.at("data"));
    return answer;
}

std::int64_t unit_time(const json& unit) { return read_integer<std::int64_t>(unit, "last_modify_time"); }

UnitRef read_unit(const json& item, std::string_view gw_type) {
    UnitRef ref;
    ref.deletion = framework::iequals(item.value("action", std::string()), "DELETED");
    if (ref.deletion) {
        ref.unit = item.at("deploymentUnit").get<std::string>();
        ref.subsystem = item.at("subsystem").get<std::string>();
    } else {
        json::json_pointer at("/custom_objects");
        at /= std::string(gw_type);
        ref.unit = item.at(at / "deploymentUnit").get<std::string>();
        ref.subsystem = item.at(at / "subsystem").get<std::string>();
    }
    refuse_nul("deploymentUnit", ref.unit);
    refuse_nul("subsystem", ref.subsystem);
    return ref;
}

}  // namespace registry
