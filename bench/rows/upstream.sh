# shellcheck shell=bash
# Row upstream: proxy with a plain listener forwarding to an https upstream vs nginx
# proxy_pass https:// with proxy_ssl_session_reuse off. The upstream has two of wrk's cores in
# this row (TLS_UPSTREAM_CPUS, TLS_WRK_CPUS): on two cores its full handshakes kept it 88-98%
# busy, so the row measured the upstream and put travine and nginx within a few per cent of
# each other whichever spent less.

row_upstream() {
    echo "== upstream: plain listener, TLS 1.2 leg to an https upstream (full handshake per request)"
    local UPSTREAM_CPUS WRK_CPUS UPSTREAM_CORES WRK_THREADS
    wide_upstream
    upstream_start
    travine_mask_proxy http "https://127.0.0.1:$UP_TLS_PORT"
    # Verifying the upstream's certificate, as travine always does.
    nginx_pair_start http "$(nginx_server http @PORT@ "location / { proxy_pass https://127.0.0.1:$UP_TLS_PORT; proxy_ssl_session_reuse off;
            proxy_ssl_protocols TLSv1.2; proxy_ssl_verify on; proxy_ssl_trusted_certificate $CERT;
            proxy_ssl_name localhost; }")"
    probe_travine "http://127.0.0.1:$PORT/bench"
    expect_200 "http://127.0.0.1:$NGINX_A_PORT/bench"
    tls_check "upstream" "$UP_TLS_PORT"
    measure_rounds "http://127.0.0.1:$PORT/bench" http
    proxy_check "http://127.0.0.1:$PORT/proxy/status"
    rss_report
}
