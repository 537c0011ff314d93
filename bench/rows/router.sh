# shellcheck shell=bash
# Row router: the router role answering a VEX-FORCE-NODE request from its canned topology vs
# nginx answering the same JSON with "return 200".

row_router() {
    echo "== router: the router role answering '$FORCE_NODE' from its canned topology"
    local port body
    port=$(free_port)
    travine_start ZEB "\"router\": $(router_section "$port")"
    wait_http "http://127.0.0.1:$port/status"
    wait_topology "$port"
    travine_roles
    local at_rest
    at_rest=$(router_active "$port")
    probe_travine "http://127.0.0.1:$port/bench" "$FORCE_NODE"
    body=$(cat "$RDIR/probe.body")
    echo "  router answer: $body"
    [[ $body != *"'"* ]] || { echo "the router's answer holds a quote" >&2; return 1; }
    nginx_pair_start http "$(nginx_server http @PORT@ "location / { default_type application/json; return 200 '$body'; }")"
    measure_rounds "http://127.0.0.1:$port/bench" http "$FORCE_NODE"
    router_check "$port" "$at_rest"
    rss_report
}
