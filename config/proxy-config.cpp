/*
 * Builds one proxy section from its JSON object and checks a loaded section for mistakes that
 * change nothing. ProxyConfig reads "listen" first, then the "locations" object of masks and
 * upstream names, then every object member whose key holds '@' as an Upstream, which builds a
 * Server from each of its object members. Each read runs inside at_key, so a type error leaves as
 * a KeyError carrying every key from the section down to the value. warn_about_mistakes takes the
 * section and the ProxyConfig built from it and only logs.
 */
#include "config/proxy-config.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "common/syslog.hpp"
#include "config/key_error.hpp"

namespace config {

using json = nlohmann::json;

// A missing "weight" keeps the default of 1; the caller's at_key puts the server's key before
// "weight" in the path.
Server::Server(const json& value, std::string_view key) : url(key) {
    const auto it = value.find("weight");
    if (it == value.end()) return;
    if (!it->is_number())
        throw KeyError(json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(),
                                                &*it)
                           .what(),
                       {"weight"});
    // A weight beyond 32 bits cannot be converted safely: it is clamped instead.
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    if (it->is_number_float()) {
        const double w = it->get<double>();
        // NaN, the only value unequal to itself, gives 0; 2.5e10 gives INT32_MAX, and -3.7
        // truncates to -3.
        weight = w != w ? 0 : w <= kMin ? std::numeric_limits<int32_t>::min()
                             : w >= kMax ? std::numeric_limits<int32_t>::max()
                                         : static_cast<int32_t>(w);
    } else if (it->is_number_unsigned()) {
        // An unsigned number cannot be too small, so only the upper bound is checked: 3000000000
        // gives 2147483647.
        const auto w = it->get<uint64_t>();
        weight = w > static_cast<uint64_t>(kMax) ? std::numeric_limits<int32_t>::max()
                                                 : static_cast<int32_t>(w);
    } else {
        // Only negative integers reach this branch; 64-bit values are cut to the 32-bit bounds.
        const auto w = it->get<int64_t>();
        weight = w < kMin   ? std::numeric_limits<int32_t>::min()
                 : w > kMax ? std::numeric_limits<int32_t>::max()
                            : static_cast<int32_t>(w);
    }
}

// strtoul leaves `rest` just after the digits. "10r/s": n is 10, rest is "r/s", 1000 / 10 gives
// 100 ms. Text without digits gives n 0 and so 0, no limit; "2000r/s" gives 1000 / 2000 = 0, also
// no limit.
uint32_t Upstream::parse_rate(const std::string& rate) {
    char* rest = nullptr;
    const unsigned long n = std::strtoul(rate.c_str(), &rest, 10);
    if (n == 0 || rest[0] != 'r' || rest[1] != '/') return 0;
    if (rest[2] == 's') return static_cast<uint32_t>(1000UL / n);
    if (rest[2] == 'm') return static_cast<uint32_t>(60000UL / n);
    return 0;
}

// Only the form is tested, not the number: "0r/s" passes here although parse_rate turns it into 0.
bool Upstream::rate_parses(const std::string& rate) {
    char* rest = nullptr;
    const char* text = rate.c_str();
    (void)std::strtoul(text, &rest, 10);
    return rest != text && rest[0] == 'r' && rest[1] == '/' && (rest[2] == 's' || rest[2] == 'm');
}

// An absent "rate" defaults to "0r/s", which gives no limit. Members that are not objects are
// passed over here; warn_about_mistakes reports the unknown ones.
Upstream::Upstream(const json& value) {
    // "balancing" is read for its type check only.
    at_key("balancing", [&] { (void)value.value("balancing", std::string("round-robin")); });
    rate_interval_ms = parse_rate(at_key("rate", [&] { return value.value("rate", std::string("0r/s")); }));
    for (const auto& [key, member] : value.items())
        if (member.is_object()) at_key(key, [&] { servers.emplace(key, Server(member, key)); });
}

namespace {

// The listen text, checked for a scheme: without one the URL has no port either, and the
// listener would only say "invalid port value".
std::string listen_text(const json& section) {
    // A missing "listen" throws the library's out_of_range error, which at_key passes on
    // unchanged; only a type error becomes a KeyError.
    std::string text = at_key("listen", [&] { return section.at("listen").get<std::string>(); });
    framework::Url url;
    (void)url.parse_proto(text);
    // Only `proto` is tested; the parse's own result is dropped.
    if (url.proto == 0)
        throw std::runtime_error("listen: the scheme is missing in \"" + text +
                                 "\" (write http:// or https:// before the address)");
    return text;
}

}  // namespace

ProxyConfig::ProxyConfig(const json& section) : listen(listen_text(section)) {
    // An absent "locations" gives null, which items() walks as empty.
    const json masks = section.value("locations", json());
    if (!masks.is_null() && !masks.is_object())
        throw KeyError(
            json::type_error::create(302, std::string("type must be object, but is ") + masks.type_name(), &masks)
                .what(),
            {"locations"});
    for (const auto& [mask, name] : masks.items())
        at_key("locations", [&] { at_key(mask, [&] { locations.emplace(mask, name.get<std::string>()); }); });
    // A '@' member that is not an object is passed over without an error.
    for (const auto& [key, member] : section.items())
        if (member.is_object() && key.find('@') != std::string::npos)
            at_key(key, [&] { upstreams.emplace(key, Upstream(member)); });
}

namespace {

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// True when every target that `later` matches is matched by `earlier` too. Only the plain
// case is recognised (a literal text followed by one '*' at the end, such as "/*" or "/api/*",
// before a mask that begins with that text): a warning must never be wrong.
bool covers(std::string_view earlier, std::string_view later) {
    if (earlier.empty() || earlier.back() != '*') return false;
    const std::string_view prefix = earlier.substr(0, earlier.size() - 1);
    return !has_wildcard(prefix) && later.substr(0, prefix.size()) == prefix;
}

void warn(std::string_view name, const std::string& text) {
    // The name is a string_view with no terminating zero, so its length is passed with %.*s.
    framework::Syslog::log(framework::Syslog::kWarning, "config: %.*s: %s", static_cast<int>(name.size()),
                           name.data(), text.c_str());
}

}  // namespace

void warn_about_mistakes(std::string_view name, const json& section, const ProxyConfig& proxy) {
    for (const auto& [key, member] : section.items()) {
        // '@' keys are checked by the next pass.
        if (key == "listen" || key == "locations" || key.find('@') != std::string::npos) continue;
        warn(name, "unknown key \"" + key + "\"");
    }
    for (const auto& [key, member] : section.items()) {
        if (!member.is_object() || key.find('@') == std::string::npos) continue;
        for (const auto& [inner, value] : member.items()) {
            if (value.is_object()) {
                for (const auto& [server_key, server_value] : value.items())
                    if (server_key != "weight")
                        warn(name, "unknown key \"" + server_key + "\" in \"" + key + "\"/\"" + inner + "\"");
            } else if (inner != "balancing" && inner != "rate") {
                warn(name, "unknown key \"" + inner + "\" in \"" + key + "\"");
            }
        }
        const auto rate = member.find("rate");
        if (rate != member.end() && rate->is_string() && !Upstream::rate_parses(rate->get<std::string>()))
            warn(name, "\"" + key + "\": \"rate\" \"" + rate->get<std::string>() +
                           "\" does not parse (write <n>r/s or <n>r/m): the upstream has no limit");
    }
    // Masks are visited in the map's key order, the order the proxy tries them.
    for (auto it = proxy.locations.begin(); it != proxy.locations.end(); ++it) {
        const auto& [mask, upstream] = *it;
        if (proxy.upstreams.count(upstream) == 0) {
            warn(name, "location \"" + mask + "\" names upstream \"" + upstream +
                           "\", which the section does not have: the mask is passed over");
            continue;
        }
        for (auto before = proxy.locations.begin(); before != it; ++before) {
            if (proxy.upstreams.count(before->second) == 0 || !covers(before->first, mask)) continue;
            warn(name, "location \"" + mask + "\" is never reached: \"" + before->first +
                           "\" comes before it in the keys' sorted order and matches every target it would");
            // One warning per mask is enough.
            break;
        }
    }
}

}  // namespace config
