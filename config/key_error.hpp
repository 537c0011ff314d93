#pragma once
// A section's value of the wrong type, with the key that holds it. The JSON library's type
// error names the type but not the key; an operator with a large document needs both.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

class KeyError : public std::runtime_error {
public:
    // `what` is the library's own text, kept as it is; `keys` lead from the section to the value.
    KeyError(const std::string& what, std::vector<std::string> keys)
        : std::runtime_error(what), keys_(std::move(keys)) {}

    const std::vector<std::string>& keys() const noexcept { return keys_; }
    // The keys quoted and joined: "@app"/"http://127.0.0.1:8080"/"weight".
    std::string path() const {
        std::string text;
        for (const auto& key : keys_) {
            if (!text.empty()) text += '/';
            text += '"' + key + '"';
        }
        return text;
    }

private:
    std::vector<std::string> keys_;
};

// Runs `read`, which reads the value under `key`; a type error it throws (also one from a
// value nested deeper) leaves as a KeyError that names the key.
template <typename Read>
decltype(auto) at_key(const std::string& key, Read&& read) {
    try {
        return read();
    } catch (const KeyError& e) {
        std::vector<std::string> keys{key};
        keys.insert(keys.end(), e.keys().begin(), e.keys().end());
        throw KeyError(e.what(), std::move(keys));
    } catch (const nlohmann::json::type_error& e) {
        throw KeyError(e.what(), {key});
    }
}

}  // namespace config
