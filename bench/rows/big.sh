# shellcheck shell=bash
# Row big: mask-path proxy relaying a 1,000,000-byte answer (a file the upstream serves on /big)
# vs nginx proxy_pass (the answer buffered in memory, no temporary file) and HAProxy; also MB/s
# (wrk's Transfer/sec, 10^6 bytes) and the error and kernel figures of row mask1000. travine
# takes bodies up to 1 MiB each way, a limit of its own that no setting changes, so the answer
# passes.

row_big() {
    echo "== big: mask-path proxy relaying a 1,000,000-byte answer of the upstream"
    EXTENDED=1
    mkdir -p "$RDIR/www"
    head -c 1000000 /dev/urandom >"$RDIR/www/big"
    upstream_start "location = /big { root $RDIR/www; default_type application/octet-stream; }"
    # Buffers for the whole answer: nginx holds it in memory, as travine does.
    mask_peers_start "" "proxy_buffer_size 16k; proxy_buffers 64 16k;
            proxy_busy_buffers_size 32k; proxy_max_temp_file_size 0;"
    mask_peers_probe /big 1000000 "$RDIR/www/big"
    mask_peers_measure /big 20
    roles_check
}
