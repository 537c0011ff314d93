// A URL as a configuration file or a router's answer writes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "network/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    framework::Url url;
    // parse's result must match is_valid, and the text must be kept byte for byte whether or not
    // it parsed.
    const bool valid = url.parse(input);
    if (valid != url.is_valid()) fuzz::fail("parse and is_valid disagree", input);
    if (url.text != input) fuzz::fail("the URL does not keep its text", input);
    if (valid) {
        (void)url.endpoint();
        // A valid URL's target starts with '/', and a second Url built from the kept text must
        // agree on validity, path and port.
        if (url.get_target().empty() || url.get_target()[0] != '/') fuzz::fail("a target without '/'", input);
        const framework::Url copy(url.text);
        if (copy.is_valid() != valid || copy.path != url.path || copy.port != url.port)
            fuzz::fail("parsing the same text twice differs", input);
    }

    // Encoding leaves no byte of its set but the '%' of an escape.
    const std::string encoded = framework::Url::encode(input);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        // None of these six bytes, NUL among them, may be left in the encoded text.
        if (c == ' ' || c == '~' || c == '"' || c == '>' || c == '<' || c == '\0')
            fuzz::fail("encode left a byte of its set", input);
        // Each '%' needs two hex digits after it: for "%4", i + 2 = 2 reaches the size 2 and
        // fails, while "%41" passes.
        if (c == '%' && (i + 2 >= encoded.size() || !std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))))
            fuzz::fail("encode left a bare '%'", input);
    }
    return 0;
}
