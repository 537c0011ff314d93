# shellcheck shell=bash
# Row zeb: proxy of a ZEB gateway asking the router (on the same cores), then relaying, vs nginx
# auth_request to a decision server block (same process) + proxy_pass.

row_zeb() {
    echo "== zeb: proxy of a ZEB gateway asking the router (same cores), then relaying to a plain upstream"
    upstream_start
    travine_zeb
    local at_rest
    at_rest=$(router_active "$ROUTER_PORT")
    probe_travine "http://127.0.0.1:$PORT/bench" "$FORCE_NODE"
    # The decision server answers like the router (its JSON) with the cluster in a header; the
    # front asks it per request over a new connection and proxies to the upstream it names.
    nginx_pair_start http "upstream mav_zone1_node1 { server 127.0.0.1:$UP_PORT; }
    $(nginx_server http @DECISION@ "location / { default_type application/json; add_header X-Cluster mav_zone1_node1;
            return 200 '{\"alias\":\"zone1.node1\",\"cluster\":\"@mav_zone1_node1\",\"rule\":\"VexForceNode\",\"url\":\"\$request_uri\"}'; }")
    $(nginx_server http @PORT@ "location / { auth_request /.route; auth_request_set \$cluster \$upstream_http_x_cluster;
            proxy_pass http://\$cluster; }
        location = /.route { internal; proxy_pass http://127.0.0.1:@DECISION@;
            proxy_pass_request_body off; proxy_set_header Content-Length ''; }")"
    expect_200 "http://127.0.0.1:$NGINX_A_PORT/bench"
    measure_rounds "http://127.0.0.1:$PORT/bench" http "$FORCE_NODE"
    proxy_check "http://127.0.0.1:$PORT/proxy/status"
    router_check "$ROUTER_PORT" "$at_rest"
    rss_report
}
