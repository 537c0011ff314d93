#pragma once
// The logger's sink named by a configured log target ("/log/redirect", "--log"): the one
// place that reads such a target, as a URL or a path.
#include <string_view>

namespace framework {

// Chooses the logger's sink by what `target` names: "" standard error; a valid udp URL whose
// host resolved: datagrams to its first address; another valid URL: the system log; anything
// else: a file path (Syslog::redirect).
void redirect_log(std::string_view target);

}  // namespace framework
