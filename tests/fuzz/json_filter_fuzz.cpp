// The JSON filter of a topology source: the filter's text, NUL, a document. The filter is
// compiled, then walked over the document as the topology parser walks an answer's body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_filter.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;

// One record per accepted element, as the filter hands it over.
struct Record {
    explicit Record(const json& element) : text(element.dump(-1, ' ', false, json::error_handler_t::replace)) {}
    std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const auto parts = fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0', 2);
    const json filter = json::parse(parts[0], nullptr, false);
    if (filter.is_discarded()) return 0;
    json document = json::parse(parts[1], nullptr, false);
    if (document.is_discarded()) return 0;

    json_tools::filter::Node root;
    try {
        root.add_next(filter, "");
    } catch (const std::exception&) {
        // A filter of the wrong shape is the library's error, as the configuration loader sees it.
    }
    std::list<Record> out;
    json_tools::filter::Node::context_type context{&document, json::json_pointer(), 0};
    for (const auto& child : root.next) {
        try {
            child->get_next(document, out, context);
        } catch (const json::exception&) {
            // A member the filter names but the document lacks ends the walk.
        }
        if (!context.pointer.empty() || context.depth != 0) fuzz::fail("the walk left its context unbalanced", parts[0]);
    }
    for (const auto& record : out)
        if (!json::accept(record.text)) fuzz::fail("a record does not parse", record.text);
    return 0;
}
