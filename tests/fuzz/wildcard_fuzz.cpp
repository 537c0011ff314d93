// A location mask of the proxy against a request target: mask, NUL, target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/wildcard.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const auto parts = fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0', 2);
    const std::string_view mask = parts[0];
    const std::string_view text = parts[1];

    (void)framework::Wildcard::is_match(mask, text);
    // Cheap truths of any glob: a lone '*' takes everything, a text without wildcards matches itself.
    if (!framework::Wildcard::is_match("*", text)) fuzz::fail("'*' refused a text", text);
    if (text.find_first_of("*?") == std::string_view::npos && !framework::Wildcard::is_match(text, text))
        fuzz::fail("a text does not match itself", text);

    std::size_t pos = 0;
    const bool stopped = framework::Wildcard::skip_while(text, pos, [](char c) { return c != '/'; });
    if (stopped ? (pos >= text.size() || text[pos] != '/') : pos < text.size())
        fuzz::fail("skip_while stopped in the wrong place", text);
    return 0;
}
