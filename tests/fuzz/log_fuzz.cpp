// The log's escaping of message arguments (text from peers): one call is one line without a
// control byte, in the system log (checked by the sink of fuzz::init) and in a log file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/syslog.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    // Each input starts afresh: its lines are never left out as over their kind's budget.
    framework::Syslog::forget_line_counts();
    const std::string input(reinterpret_cast<const char*>(data), size);
    using framework::Syslog;

    Syslog::log(Syslog::kError, "%s", input.c_str());
    Syslog::log(Syslog::kDebug5, "conn(%d): %.*s: %s", 7, static_cast<int>(input.size()), input.data(), "tail");

    // The file sink: every byte written is one line feed-terminated line of printable bytes
    // (but the escapes' backslashes, which are printable).
    static const std::string path = fuzz::scratch_dir() + "/log";
    ::truncate(path.c_str(), 0);
    Syslog::redirect(path);
    Syslog::log(Syslog::kWarning, "peer said: %.*s", static_cast<int>(input.size()), input.data());
    Syslog::redirect_to_system_log();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (text.empty() || text.back() != '\n') fuzz::fail("a log line does not end with its line feed", text);
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) fuzz::fail("a log file line holds a control byte", text);
    }

    const auto packet = Syslog::pack_rfc5424(Syslog::kInfo, 0, "host", input);
    if (packet.empty()) fuzz::fail("an empty datagram", input);
    return 0;
}
