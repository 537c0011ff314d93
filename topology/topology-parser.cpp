/*
 * Turns a service answer into contours. The text is parsed with a nesting bound, empty documents
 * and those without a true success are refused, and each child of the filter runs over the body.
 * Any failure or exception leaves parse() false with its message in error. After a success, get()
 * moves the contours and the root into a TopologyDataInfo snapshot.
 */
#include "topology/topology-parser.hpp"

#include <exception>

#include "common/json_filter.hpp"
#include "common/json_limits.hpp"

using nlohmann::json;

TopologyParser::TopologyParser(const json_tools::filter::Node& filter, std::string_view root)
    : Parser("TopologyParser"), root(root), filter(&filter) {}

bool TopologyParser::parse(std::string_view text) {
    try {
        document = json_tools::parse_bounded(text);
        // Only null, {} and [] count as empty; a scalar or non-empty array goes on to value(),
        // which throws.
        if (document.is_null() || ((document.is_object() || document.is_array()) && document.empty())) {
            error = "json is empty";
            return false;
        }
        // A missing success reads as false; a non-boolean one throws a type error.
        if (!document.value(json::json_pointer("/success"), false)) {
            error = "unsuccessful status";
            return false;
        }
        json& body = document.at("body");
        contours.clear();
        json_tools::filter::Node::context_type context{&body, json::json_pointer(), 0};
        bool found = false;
        // Every child runs, even after an earlier one has found contours.
        for (const auto& child : filter->next) {
            if (child->get_next(body, contours, context)) found = true;
        }
        if (found && !contours.empty()) return true;
        error = "nothing found";
        return false;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return false;
}

std::shared_ptr<TopologyData> TopologyParser::get() {
    // Moved-from members are cleared afterwards, so the parser is left in a known empty state for
    // reuse.
    auto data = std::make_shared<TopologyDataInfo>(std::move(contours), std::move(root));
    contours.clear();
    root.clear();
    return data;
}
