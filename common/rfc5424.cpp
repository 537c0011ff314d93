/*
 * Builds each datagram by appending its fields, in order, to one reused thread-local string and
 * returns a view of it. The time stamp and the process id text are kept between calls and rebuilt
 * only when the second or the process id changes.
 */
#include "common/rfc5424.hpp"

#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace framework {

std::string_view pack_rfc5424_datagram(int level, long time, std::string_view host, std::string_view app_name,
                                       std::string_view message) {
    // Room for a whole message (the logger's longest) and the header.
    thread_local std::string pkt = [] {
        std::string s;
        s.reserve(16384);
        return s;
    }();
    thread_local char ts[28] = {};
    thread_local long prev_time = -1;
    thread_local char procid[16] = {};
    thread_local pid_t procid_pid = -1;

    pkt.clear();
    char prio[8];
    // The priority is the user facility plus the severity capped at debug: level 3 gives "<11>1 ",
    // and level 11 caps to 7 and gives "<15>1 ".
    const int prio_len = std::snprintf(prio, sizeof(prio), "<%d>1 ", LOG_USER + std::min(level, LOG_DEBUG));
    pkt.append(prio, static_cast<size_t>(prio_len));

    // The stamp is reused only for the same second as the last successful conversion; the empty
    // check covers a first call whose time is -1, which would otherwise match the initial
    // prev_time.
    if (time != prev_time || ts[0] == '\0') {
        const time_t t = static_cast<time_t>(time);
        struct tm tm {};
        char buf[28];
        // 2024-03-05T14:07:09+0100 becomes 2024-03-05T14:07:09+01:00 and a blank
        if (::localtime_r(&t, &tm) != nullptr &&
            std::strftime(buf, sizeof(buf), "%Y-%m-%dT%T%z", &tm) == 24) {
            std::memcpy(ts, buf, 22);
            ts[22] = ':';
            ts[23] = buf[22];
            ts[24] = buf[23];
            ts[25] = ' ';
            ts[26] = '\0';
            prev_time = time;
            pkt.append(ts);
        } else {
            // prev_time stays unchanged on failure, so the next call tries the conversion again.
            pkt.append("- ");
        }
    } else {
        pkt.append(ts);
    }

    if (host.empty())
        pkt.append("-");
    else
        pkt.append(host);
    pkt.append(" ");
    pkt.append(app_name);
    pkt.append(" ");

    // A forked child must not send its parent's id.
    const pid_t pid = ::getpid();
    if (pid != procid_pid) {
        std::snprintf(procid, sizeof(procid), "%d", static_cast<int>(pid));
        procid_pid = pid;
    }
    pkt.append(procid);
    pkt.append(" - - ");
    pkt.append(message);
    return pkt;
}

}  // namespace framework
