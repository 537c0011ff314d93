/*
 * Implements the upstream side of the proxy. Each Upstream builds its peers from the configuration
 * and picks one by smooth weighted round-robin; with a rate limit, it also keeps one bucket per
 * IPv4 client holding the time of its last accepted request, and drops expired buckets at most
 * once an interval. Public calls take the upstream's mutex, while pick and sweep expect it already
 * held. normalize_target rewrites the request target that route_by_mask then matches against the
 * location masks, and add_counters copies each peer's answer counters into the status document.
 */
#include "roles/proxy_upstream.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "common/strings.hpp"
#include "common/syslog.hpp"
#include "common/wildcard.hpp"

namespace proxy {

using framework::Syslog;

int64_t Upstream::steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Upstream::Upstream(const config::Upstream& settings, Clock clock)
    : swept_at_(clock()), interval_ms_(settings.rate_interval_ms), clock_(clock) {
    for (const auto& [key, server] : settings.servers)
        peers_.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(server));
}

Peer* Upstream::next() const {
    std::lock_guard guard(lock_);
    return pick();
}

Peer* Upstream::pick() const {
    Peer* best = nullptr;
    int64_t total = 0;
    for (auto& [key, peer] : peers_) {
        // Example with weights 3 and 1: the steps are 600 and 200, and the total is 800. The picks
        // run A, A, B, A. On a tie (400 against 400) the earlier key wins, because the comparison
        // is strict.
        const int64_t step = static_cast<int64_t>(std::max<int32_t>(peer.weight, 0)) * 200;
        peer.current += step;
        total += step;
        if (!best || peer.current > best->current) best = &peer;
    }
    // Subtracting the round's total keeps the peers' current values summing to zero.
    if (best) best->current -= total;
    return best;
}

std::size_t Upstream::bucket_count() const {
    std::lock_guard guard(lock_);
    return buckets_.size();
}

void Upstream::sweep(int64_t now) const {
    const auto interval = static_cast<int64_t>(interval_ms_);
    // A clock read before the last sweep (only a test's clock goes back) sweeps too.
    if (now - swept_at_ < interval && now >= swept_at_) return;
    swept_at_ = now;
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= interval; });
    // Give back the table of a crowd that has gone.
    if (buckets_.size() * 4 < buckets_.bucket_count()) buckets_.rehash(0);
}

Route Upstream::get_route(const net::ip::address& client, std::string_view name) const {
    std::lock_guard guard(lock_);
    // Without a rate limit the client address is never converted, so an IPv6 client does not throw
    // here.
    if (interval_ms_ == 0) return {http::status::service_unavailable, pick()};

    const int64_t now = clock_();
    // Converts before sweeping, so an IPv6 client throws before any bucket changes.
    const auto v4 = client.to_v4();  // throws bad_address_cast for IPv6
    sweep(now);
    // A missing bucket and one whose interval has passed decide alike: accepted.
    const auto it = buckets_.find(v4.to_uint());
    // With a 1000 ms interval and last = 5000, a request at 5999 gets 429. One at 6000 is accepted
    // and sets last to 6000.
    if (it == buckets_.end() || now - it->second.last >= static_cast<int64_t>(interval_ms_)) {
        Peer* peer = pick();
        if (!peer) {
            Syslog::log(Syslog::kWarning, "%.*s: unable to route", static_cast<int>(name.size()), name.data());
            return {http::status::not_found, nullptr};
        }
        // A bucket is written only once a peer is found, so a 404 does not count against the
        // client.
        if (it == buckets_.end())
            buckets_.emplace(v4.to_uint(), Bucket{now, true});
        else
            it->second.last = now;
        return {http::status::ok, peer};
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto bytes = v4.to_bytes();
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    Syslog::log(Syslog::kWarning, "%.*s: too many requests from %s", static_cast<int>(name.size()), name.data(), text);
    return {http::status::too_many_requests, nullptr};
}

namespace {

// True for "%2e" or "%2E" at `pos` of `text` when `letter` is 'e' (and likewise for 'f').
bool is_escape(std::string_view text, std::size_t pos, char letter) {
    // Or-ing with 0x20 turns an ASCII 'E' or 'F' into 'e' or 'f'. The size test ensures all three
    // characters exist.
    return pos + 2 < text.size() && text[pos] == '%' && text[pos + 1] == '2' &&
           (text[pos + 2] | 0x20) == letter;
}

// The path, and the query from its '?' on, of an origin-form or absolute-form target; false
// for any other form and for an absolute form without a host.
bool split_target(std::string_view target, std::string_view& path, std::string_view& query) {
    if (target.empty()) return false;
    if (target.front() != '/') {
        std::size_t scheme = 0;
        // The size test demands at least one character after the scheme.
        if (target.size() > 7 && framework::iequals(target.substr(0, 7), "http://"))
            scheme = 7;
        else if (target.size() > 8 && framework::iequals(target.substr(0, 8), "https://"))
            scheme = 8;
        else
            return false;
        target.remove_prefix(scheme);
        const std::size_t end = target.find_first_of("/?");
        if (end == 0) return false;
        // Drops the authority; with neither '/' nor '?' after it, the path becomes empty.
        target.remove_prefix(end == std::string_view::npos ? target.size() : end);
    }
    const std::size_t mark = target.find('?');
    path = target.substr(0, mark);
    query = mark == std::string_view::npos ? std::string_view() : target.substr(mark);
    return true;
}

}  // namespace

bool normalize_target(std::string_view target, std::string& out) {
    std::string_view path, query;
    if (!split_target(target, path, query)) return false;
    out.clear();
    out.reserve(path.size() + query.size() + 1);
    // The output holds whole segments, each after its '/'; empty stands for the root.
    std::size_t pos = path.empty() ? 0 : 1;  // past the leading '/'
    bool removed = false;                     // a dot-segment was taken out
    for (;;) {
        const std::size_t start = out.size();
        out += '/';
        // An encoded "%2f" ends a segment just like '/'; the step at the loop's end then skips its
        // three characters.
        while (pos < path.size() && path[pos] != '/' && !is_escape(path, pos, 'f')) {
            if (is_escape(path, pos, 'e')) {
                out += '.';
                pos += 3;
            } else {
                out += path[pos++];
            }
        }
        const std::size_t size = out.size() - start - 1;
        // Example: "/a/%2e%2e/b?q" reads its middle segment as "..", which removes "/a" and gives
        // "/b?q".
        const bool dots = (size == 1 || size == 2) && out.find_first_not_of('.', start + 1) == std::string::npos;
        const bool last = pos >= path.size();
        if (dots) {
            removed = true;
            out.resize(start);
            if (size == 2) {
                // A ".." with nothing left to remove would climb above the root.
                if (out.empty()) return false;  // above the root
                out.erase(out.rfind('/'));
            }
            // A final dot-segment leaves a trailing slash, so "/a/." becomes "/a/".
            if (last) out += '/';
        }
        if (last) break;
        pos += path[pos] == '/' ? 1 : 3;
    }
    // An absolute-form target is always rebuilt, even without dot-segments.
    if (!removed && target.front() == '/') {
        // Nothing to remove: the target goes on exactly as received, its escapes (an encoded
        // '/' within a name) included.
        out.assign(target);
        return true;
    }
    if (out.empty()) out.push_back('/');
    out += query;
    return true;
}

Route route_by_mask(const std::map<std::string, std::string>& locations, const Upstreams& upstreams,
                    std::string_view target, const net::ip::address& client, std::string_view name) {
    for (const auto& [mask, key] : locations) {
        if (!framework::Wildcard::is_match(mask, target)) continue;
        const auto it = upstreams.find(key);
        if (it == upstreams.end()) continue;
        Syslog::log(Syslog::kInfo, "%.*s: using %s by mask %s", static_cast<int>(name.size()), name.data(), key.c_str(),
                    mask.c_str());
        // The first matching mask decides, even when its upstream answers 404 or 429; later masks
        // are not tried.
        return it->second.get_route(client, name);
    }
    Syslog::log(Syslog::kWarning, "%.*s: unable to route", static_cast<int>(name.size()), name.data());
    return {http::status::not_found, nullptr};
}

void add_counters(nlohmann::json& doc, const Upstreams& upstreams) {
    for (const auto& [ukey, upstream] : upstreams) {
        for (const auto& [pkey, peer] : upstream.get_peers()) {
            // The nested keys are created on demand, so a peer with no counted answers adds
            // nothing to the document.
            peer.stats.for_each_upstream(
                [&](unsigned status, unsigned n) { doc[ukey][pkey][std::to_string(status)] = n; });
            peer.stats.for_each_proxy([&](unsigned status, unsigned n) {
                doc[ukey][pkey]["proxy"][std::to_string(status)] = n;
            });
        }
    }
}

}  // namespace proxy
