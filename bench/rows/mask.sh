# shellcheck shell=bash
# Row mask: mask-path proxy vs nginx proxy_pass and HAProxy (mode http, option httpclose).

row_mask() {
    echo "== mask: mask-path proxy to a plain upstream"
    upstream_start
    mask_peers_start
    probe_travine "http://127.0.0.1:$PORT/bench"
    mask_peers_measure /bench
}
