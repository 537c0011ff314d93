# shellcheck shell=bash
# Row https: proxy with an https listener (TLS 1.2, full handshake per request, RSA 2048
# certificate made at run time) vs nginx "listen ssl" + proxy_pass.

row_https() {
    echo "== https: HTTPS listener (TLS 1.2, full handshake per request, RSA 2048) to a plain upstream"
    upstream_start
    travine_mask_proxy https "http://127.0.0.1:$UP_PORT"
    nginx_pair_start https "$(nginx_proxy_server https @PORT@)"
    probe_travine "https://127.0.0.1:$PORT/bench"
    expect_200 "https://127.0.0.1:$NGINX_A_PORT/bench"
    tls_check travine "$PORT"
    tls_check nginx "$NGINX_A_PORT"
    measure_rounds "https://127.0.0.1:$PORT/bench" https
    proxy_check "https://127.0.0.1:$PORT/proxy/status"
    rss_report
}
