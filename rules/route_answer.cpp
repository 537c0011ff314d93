#include "rules/route_answer.hpp"

#include <string_view>
#include <utility>

#include "common/json_limits.hpp"

namespace {

// Text the JSON writer copies as it stands: printable ASCII other than the quote and the
// backslash (it escapes nothing else below 0x80 from 0x20 on).
bool plain(std::string_view text) noexcept {
    for (const unsigned char c : text)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return true;
}

// The compact text of an object whose members are all plain strings, byte for byte as the
// JSON writer makes it, written into one string: every answer of the router is such an
// object, and the general writer, checking each byte as UTF-8, cost a fifth of the router's
// own time. False for anything else.
bool dump_plain_object(const nlohmann::json& object, std::string& out) {
    if (!object.is_object()) return false;
    out.reserve(128);
    out += '{';
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (!it->is_string()) return false;
        const std::string& value = it->get_ref<const std::string&>();
        if (!plain(key) || !plain(value)) return false;
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":\"";
        out += value;
        out += '"';
    }
    out += '}';
    return true;
}

// Reads the router's answer without building its document: true, with the cluster, for an
// object whose "cluster" and "url" are strings (the last of a repeated key counts, as in a
// parsed document). Anything else is false and is left to the full parse, and so is a
// document nested deeper than the full parse accepts, which refuses it as not JSON.
class RouteReader : public nlohmann::json_sax<nlohmann::json> {
public:
    bool read(const std::string& text, std::string& cluster) {
        if (!nlohmann::json::sax_parse(text, this) || !object_ || !cluster_ || !url_) return false;
        cluster = std::move(cluster_value_);
        return true;
    }

    bool null() override { return value(false); }
    bool boolean(bool) override { return value(false); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    bool binary(binary_t&) override { return value(false); }
    bool string(string_t& text) override {
        if (depth_ == 1 && key_ == Key::cluster) cluster_value_ = text;
        return value(true);
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object_ = true;
        value(false);
        return ++depth_ <= json_tools::kMaxDepth;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) key_ = name == "cluster" ? Key::cluster : name == "url" ? Key::url : Key::other;
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        value(false);
        return ++depth_ <= json_tools::kMaxDepth;
    }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Key { other, cluster, url };

    // A member value of the top object: a string or not.
    bool value(bool is_string) {
        if (depth_ != 1) return true;
        if (key_ == Key::cluster) cluster_ = is_string;
        if (key_ == Key::url) url_ = is_string;
        key_ = Key::other;
        return true;
    }
    bool end() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    Key key_ = Key::other;
    bool object_ = false;
    bool cluster_ = false;
    bool url_ = false;
    std::string cluster_value_;
};

}  // namespace

std::string write_route_answer(const Result& result) {
    if (result.type != Result::Route && result.type != Result::Error) return "null";
    std::string text;
    if (dump_plain_object(result.json, text)) return text;
    return result.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string read_route_answer(const std::string& body) {
    std::string cluster;
    if (RouteReader().read(body, cluster)) return cluster;
    // The full document tells what is wrong, in the words that are logged.
    const auto route = json_tools::parse_bounded(body);
    cluster = route.at("cluster").get_ref<const std::string&>();
    (void)route.at("url").get_ref<const std::string&>();
    return cluster;
}
