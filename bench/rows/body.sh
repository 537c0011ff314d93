# shellcheck shell=bash
# Row body: a POST with a 1,000,000-byte body (Content-Length, set by a wrk Lua script) through
# the mask-path proxy to the upstream's /body, which answers "received" (nginx's "return 200"
# reads and discards the body), vs nginx proxy_pass (client_max_body_size 2m, the body buffered
# in memory) and HAProxy (no body limit); MB/s here are the bodies sent (requests/s x 10^6). The
# upstream has two of wrk's cores here too: its 4096-byte reads of each discarded body kept two
# cores 90-96% busy, so the row measured the upstream. travine moves a large body through a pipe
# without copying it. On loopback, what a socket holds unsent goes out on the CPU that takes the
# peer's acknowledgements: a proxy that hands the upstream's socket a whole body has the
# upstream's cores do part of its sending, which its own cpu us/req then leaves out and the
# upstream% shows (travine keeps 64 KiB of a piped body unsent).

row_body() {
    echo "== body: POST of a 1,000,000-byte body through the mask-path proxy, a small answer"
    local UPSTREAM_CPUS WRK_CPUS UPSTREAM_CORES WRK_THREADS
    wide_upstream
    EXTENDED=1
    BODY_BYTES=1000000
    head -c 1000000 /dev/urandom >"$RDIR/body.bin"
    WRK_SCRIPT=$RDIR/body.lua
    # wrk adds Content-Length for the body.
    printf '%s\n' 'wrk.method = "POST"' 'wrk.body = string.rep("x", 1000000)' \
        'wrk.headers["Content-Type"] = "application/octet-stream"' >"$WRK_SCRIPT"
    upstream_start "location = /body { client_max_body_size 2m; default_type text/plain; return 200 'received\n'; }"
    # The body in memory, as travine holds it.
    mask_peers_start "client_max_body_size 2m; client_body_buffer_size 1m;"
    mask_peers_probe /body 9 "" "$RDIR/body.bin"
    mask_peers_measure /body 20
    roles_check
}
