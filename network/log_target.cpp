#include "network/log_target.hpp"

#include "common/syslog.hpp"
#include "network/url.hpp"

namespace framework {

void redirect_log(std::string_view target) {
    const Url url(target);
    if (target.empty() || !url.is_valid()) {
        Syslog::redirect(target);
    } else if ((url.proto & Url::kUdp) != 0 && !url.addrs.empty()) {
        Syslog::redirect(url.addrs.front());
    } else {
        // An unresolved udp host keeps the system log rather than a sink that drops all.
        Syslog::redirect_to_system_log();
    }
}

}  // namespace framework
