#pragma once
// One topology snapshot and one fake router for every rule test.
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include "rules/compatibility-19-4-rule.hpp"
#include "rules/error-rule.hpp"
#include "rules/rule.hpp"
#include "rules/vex-force-node-rule.hpp"
#include "rules/vex-go-node-rule.hpp"
#include "rules/vex-operation-id-rule.hpp"
#include "rules/vex-route-rule.hpp"
#include "rules/vex-tenant-rule.hpp"
#include "rules/zeb-host-rule.hpp"
#include "rules/zeb-node-alias-rule.hpp"
#include "support/contour_builder.hpp"
#include "topology/topology-data-info.hpp"

namespace rules_test {

inline Contour contour(std::string path, Contour::Mode mode, std::string parent = {},
                       uint16_t weight = 0, std::string slave = {}) {
    return testsupport::contour(std::move(path)).parent(std::move(parent)).slave(std::move(slave)).mode(mode).weight(weight);
}

// Root "mav". Nodes in NORMAL and REPAIR, reserve nodes present and missing, a cluster of
// one node ("mav.c1"), one of two ("mav.c2") and one that cannot be hashed ("mav.c0").
inline std::shared_ptr<TopologyData> make_snapshot() {
    std::list<Contour> list{
        contour("mav.a.b", Contour::NORMAL),
        contour("mav.rep", Contour::REPAIR, {}, 0, "mav.rep.r"),
        contour("mav.rep.r", Contour::NORMAL),
        contour("mav.rep2", Contour::REPAIR, {}, 0, "mav.rep"),  // reserve in REPAIR too
        contour("mav.lost", Contour::REPAIR, {}, 0, "mav.gone"),  // reserve missing
        contour("mav.bare", Contour::REPAIR),                      // no reserve at all
        contour("mav.n1", Contour::NORMAL, "mav.c1", 10),
        contour("mav.n2", Contour::NORMAL, "mav.c2", 10),
        contour("mav.n3", Contour::NORMAL, "mav.c2", 10),
        contour("mav.n0", Contour::NORMAL, "mav.c0", 0),
        contour("other.x", Contour::NORMAL),  // outside the platform root: no alias
    };
    return std::make_shared<TopologyDataInfo>(std::move(list), std::string("mav"));
}

class FakeOwner : public RuleOwner {
public:
    std::shared_ptr<TopologyData> get_topology() const override { return topology; }
    const nlohmann::json& get_rule_config(std::string_view name) const override {
        static const nlohmann::json empty = nlohmann::json::object();
        auto it = rules.find(name);
        return it == rules.end() ? empty : *it;
    }
    std::string_view get_mav_root() const override { return root; }

    std::shared_ptr<TopologyData> topology;
    nlohmann::json rules = nlohmann::json::object();
    std::string root = "mav";
};

// Every rule of the chain, in chain order.
inline std::vector<std::unique_ptr<Rule>> make_chain(const RuleOwner& owner) {
    std::vector<std::unique_ptr<Rule>> chain;
    chain.push_back(std::make_unique<VexForceNodeRule>(owner));
    chain.push_back(std::make_unique<VexGoNodeRule>(owner));
    chain.push_back(std::make_unique<VexOperationIdRule>(owner));
    chain.push_back(std::make_unique<VexRouteRule>(owner));
    chain.push_back(std::make_unique<ZebHostRule>(owner));
    chain.push_back(std::make_unique<ZebNodeAliasRule>(owner));
    chain.push_back(std::make_unique<VexTenantRule>(owner));
    chain.push_back(std::make_unique<Compatibility194Rule>(owner));
    chain.push_back(std::make_unique<ErrorRule>(owner));
    return chain;
}

inline std::unique_ptr<Rule> make_rule(std::string_view name, const RuleOwner& owner) {
    for (auto& r : make_chain(owner))
        if (r->get_name() == name) return std::move(r);
    return nullptr;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

inline boost::beast::http::fields make_fields(const Fields& list) {
    boost::beast::http::fields f;
    for (const auto& [n, v] : list) f.insert(n, v);
    return f;
}

// A route token's part as the token's issuer writes it: base64 without padding.
inline std::string base64(std::string_view in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int n = 0;
    for (unsigned char ch : in) {
        bits = (bits << 8) | ch;
        n += 8;
        while (n >= 6) out += k[(bits >> (n -= 6)) & 63];
    }
    if (n) out += k[(bits << (6 - n)) & 63];
    return out;
}

}  // namespace rules_test
