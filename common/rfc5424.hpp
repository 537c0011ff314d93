#pragma once
// RFC 5424 datagrams of the logger's UDP sink: "<PRI>1 TIMESTAMP HOST APP-NAME PROCID - - MSG",
// facility user, no message id and no structured data.
#include <string_view>

namespace framework {

// One datagram in a thread-local buffer, valid until the thread's next call: the priority
// of `level` (capped at debug), the local time of `time` (seconds) with a colon in its zone
// ("- " when it cannot be converted), `host` ("-" when empty), `app_name`, this process's
// id and `message`. The buffer, the time stamp (per second) and the id text (per process)
// are made once and reused, so a datagram allocates nothing after the thread's first.
std::string_view pack_rfc5424_datagram(int level, long time, std::string_view host, std::string_view app_name,
                                       std::string_view message);

}  // namespace framework
