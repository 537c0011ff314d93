# shellcheck shell=bash
# The shared functions of bench/proxy_load.sh, sourced by it before the rows: processes started
# and stopped by pid, the configurations of the upstream, nginx, HAProxy and travine, wrk runs and
# their figures (nstat, CPU accounting), and the checks of a travine process tree after its runs.
# They read the driver's settings (WORK, CERT, KEY, the cores, CONNECTIONS, DURATION, ROUNDS,
# PYTHON, REPO) and the row's ROW and RDIR (its work directory).

count_cpus() {  # a core list such as 0-1,4: prints how many cores it names
    local n=0 part
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
    done
    echo "$n"
}

# --- process handling -----------------------------------------------------------------------

started_at() {  # pid: its start time in clock ticks since boot, empty when it is gone
    sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20
}

alive() {  # pid start-time: true while that very process exists and is not a zombie
    local stat
    stat=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$stat" ] && [ "${stat%% *}" != Z ] && [ "$(cut -d' ' -f20 <<<"$stat")" = "$2" ]
}

children_of() {  # pid: the pids of its children
    ps -o pid= --ppid "$1" | tr -d ' '
}

# Each row writes "m <pid> <start time>" for a process it started and "c <pid> <start time>"
# for a child of one into its pid file (the start time tells a pid used again by another
# process apart); stopping sends TERM to the started ones (they stop their children), waits
# up to 5 s for all, then kills what is left.
record_pid() {  # kind pid
    echo "$1 $2 $(started_at "$2")" >>"$RDIR/pids"
}

stop_pids() {  # pid file
    [ -f "$1" ] || return 0
    local kind pid start
    while read -r kind pid start; do
        [ "$kind" = m ] && alive "$pid" "$start" && kill -TERM "$pid" 2>/dev/null || true
    done <"$1"
    while read -r kind pid start; do
        for _ in $(seq 1 100); do alive "$pid" "$start" || break; sleep 0.05; done
        alive "$pid" "$start" && kill -KILL "$pid" 2>/dev/null || true
    done <"$1"
    rm -f "$1"
}

launch() {  # cpus log cmd...: starts cmd pinned to the cores in the row directory; sets LAUNCHED
    local cpus=$1 log=$2
    shift 2
    (cd "$RDIR" && exec taskset -c "$cpus" "$@") >"$log" 2>&1 &
    LAUNCHED=$!
    record_pid m "$LAUNCHED"
}

note_children() {  # pid: records its children for the cleanup
    local child
    for child in $(children_of "$1"); do record_pid c "$child"; done
}

free_port() {
    "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() {  # url: waits up to 10 s until something answers there
    for _ in $(seq 1 200); do
        curl -sk -o /dev/null --max-time 1 "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing answers at $1" >&2
    return 1
}

# --- probes ---------------------------------------------------------------------------------

probe_travine() {  # url [header] [body file]: expect_200 for the travine of the row, whose counters see it
    expect_200 "$@"
    COMPLETED=$((COMPLETED + 1))
}

expect_200() {  # url [header] [body file]: one request (a POST of that body) must be answered 200
    local args=(-sk -o "$RDIR/probe.body" -w '%{http_code}' --max-time 5)
    [ -n "${2:-}" ] && args+=(-H "$2")
    # No "Expect: 100-continue": wrk sends its bodies at once.
    [ -n "${3:-}" ] && args+=(--data-binary "@$3" -H "Content-Type: application/octet-stream" -H "Expect:")
    local code
    code=$(curl "${args[@]}" "$1" || true)
    [ "$code" = 200 ] || { echo "$1 answers $code: $(head -c 300 "$RDIR/probe.body" 2>/dev/null)" >&2; return 1; }
}

expect_bytes() {  # label size [file]: the last probe's answer has that size (and that content)
    local got
    got=$(stat -c %s "$RDIR/probe.body")
    [ "$got" = "$2" ] || { echo "$1: an answer of $got bytes, not $2" >&2; return 1; }
    [ -z "${3:-}" ] || cmp -s "$RDIR/probe.body" "$3" || { echo "$1: the answer differs from $3" >&2; return 1; }
}

tls_check() {  # label port: the negotiated cipher and key exchange, and how many of 5 reconnects resumed
    local out
    out=$(timeout 20 openssl s_client -connect "127.0.0.1:$2" -tls1_2 -reconnect </dev/null 2>/dev/null || true)
    printf '  %-10s %s, %s; resumed %s of %s reconnects\n' "$1:" \
        "$(grep -m1 -o '^New, .*' <<<"$out" || echo 'no handshake')" \
        "$(grep -m1 -o 'Server Temp Key: .*' <<<"$out" || true)" \
        "$(grep -c '^Reused,' <<<"$out" || true)" "$(($(grep -c '^\(New\|Reused\),' <<<"$out" || true) - 1))"
}

# --- nginx and HAProxy ----------------------------------------------------------------------

nginx_start() {  # name cpus workers http-block: one nginx master of its own; sets LAUNCHED
    local dir=$RDIR/$1
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $3;
user root;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
worker_rlimit_nofile ${NGINX_NOFILE:-65536};
events { worker_connections ${NGINX_CONNECTIONS:-8192}; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    ssl_protocols TLSv1.2;
    ssl_session_tickets off;
    ssl_session_cache off;
    $4
}
EOF
    launch "$2" "$dir/stderr" nginx -p "$dir" -c "$dir/nginx.conf"
}

nginx_run() {  # name cpus workers url http-block: nginx_start, then waits until url answers and
    # records the workers; sets LAUNCHED
    nginx_start "$1" "$2" "$3" "$5"
    wait_http "$4"
    note_children "$LAUNCHED"
}

# A server block as every nginx here has them: on the port of 127.0.0.1 (reuseport, a backlog
# of 4096, no keep-alive), with TLS and the run's certificate when the scheme is https.
nginx_server() {  # scheme port directives
    if [ "$1" = https ]; then
        echo "server { listen 127.0.0.1:$2 ssl reuseport backlog=4096; keepalive_timeout 0;
        ssl_certificate $CERT; ssl_certificate_key $KEY;
        $3 }"
    else
        echo "server { listen 127.0.0.1:$2 reuseport backlog=4096; keepalive_timeout 0;
        $3 }"
    fi
}

# A server relaying every request to the plain upstream. proxy_pass speaks HTTP/1.0 to the
# upstream by default: a new connection per request.
nginx_proxy_server() {  # scheme port [server directives] [location directives]
    nginx_server "$1" "$2" "${3:+$3
        }location / { proxy_pass http://127.0.0.1:$UP_PORT;${4:+ $4} }"
}

# The loopback upstream: a fixed body over plain HTTP on UP_PORT and over TLS on UP_TLS_PORT;
# the locations given are added to the plain server.
upstream_start() {  # [locations]
    local hello="location / { default_type text/plain; return 200 'hello from upstream\n'; }"
    UP_PORT=$(free_port)
    UP_TLS_PORT=$(free_port)
    nginx_run upstream "$UPSTREAM_CPUS" "$UPSTREAM_CORES" "http://127.0.0.1:$UP_PORT/" "
    $(nginx_server http "$UP_PORT" "${1:+$1
        }$hello")
    $(nginx_server https "$UP_TLS_PORT" "$hello")"
    wait_http "https://127.0.0.1:$UP_TLS_PORT/"
}

# Two nginx masters on the system-under-test cores with the same http block, in which @PORT@
# becomes each one's listen port and @DECISION@ another free port of each: NGINX_A with as
# many workers as cores, NGINX_B with NGINX_WORKERS. Sets NGINX_A_PORT, NGINX_B_PORT.
nginx_pair_start() {  # scheme http-block
    local which port block workers
    for which in A B; do
        port=$(free_port)
        block=${2//@PORT@/$port}
        block=${block//@DECISION@/$(free_port)}
        if [ $which = A ]; then workers=$SUT_CORES; else workers=$NGINX_WORKERS; fi
        nginx_run "nginx-${which,}" "$SUT_CPUS" "$workers" "$1://127.0.0.1:$port/" "$block"
        printf -v "NGINX_${which}_PORT" %s "$port"
    done
}

haproxy_start() {  # port backend-port
    mkdir -p "$RDIR/haproxy"
    cat >"$RDIR/haproxy/haproxy.cfg" <<EOF
global
    nbthread $SUT_CORES
    maxconn ${HAPROXY_MAXCONN:-8000}
    pidfile $RDIR/haproxy/haproxy.pid
defaults
    mode http
    # Closes both sides after every answer, as travine does.
    option httpclose
    timeout connect 10s
    timeout client 15s
    timeout server 15s
frontend bench
    bind 127.0.0.1:$1 backlog 4096
    default_backend upstream
backend upstream
    server upstream 127.0.0.1:$2
EOF
    launch "$SUT_CPUS" "$RDIR/haproxy/stderr" haproxy -db -f "$RDIR/haproxy/haproxy.cfg"
    wait_http "http://127.0.0.1:$1/"
}

# Gives the upstream two of wrk's cores (TLS_UPSTREAM_CPUS, TLS_WRK_CPUS) in a row whose upstream
# would otherwise be the bottleneck: the caller declares the four variables local, and the
# functions it calls then see its cores.
wide_upstream() {
    UPSTREAM_CPUS=$TLS_UPSTREAM_CPUS
    WRK_CPUS=$TLS_WRK_CPUS
    UPSTREAM_CORES=$(count_cpus "$UPSTREAM_CPUS")
    WRK_THREADS=$(count_cpus "$WRK_CPUS")
    echo "  upstream on cores $UPSTREAM_CPUS, wrk on $WRK_CPUS ($WRK_THREADS threads) in this row"
}

# --- travine --------------------------------------------------------------------------------

FORCE_NODE="VEX-FORCE-NODE: mav.zone1.node1"

# The router section of the bundled example, listening on the port and polling its own
# canned topology (served from mock_responces in the row directory), or the topology URL given.
router_section() {  # port [topology url]
    cp -r "$REPO/examples/mock_responces" "$RDIR/"
    "$PYTHON" - "$REPO/examples/travine.json" "$1" "${2:-}" <<'EOF'
import json, sys
router = json.load(open(sys.argv[1]))["router"]
base = f"http://127.0.0.1:{sys.argv[2]}"
router["listen"] = base
router["topology"]["url"] = sys.argv[3] or base + "/mock/leaf-components"
router["route_token_service"]["url"] = base + "/mock/routetoken"
print(json.dumps(router))
EOF
}

travine_start() {  # type members: a gateway of that type with the JSON members given; sets TRAVINE_PID
    cat >"$RDIR/travine.json" <<EOF
{
    "type": "$1",
    "mav_root": "mav",
    "work_dir": "$RDIR",
    "pid_file": "$RDIR/travine.pid",
    "log": {"level": "warning", "redirect": "$RDIR/travine.log"},
    "ssl": {
        "server": {"verify": false, "cert": "$CERT", "key": "$KEY"},
        "client": {"cert": "$CERT", "key": "$KEY", "cafile": "$CERT"}
    },
    $2
}
EOF
    launch "$SUT_CPUS" "$RDIR/travine.out" "$TRAVINE" -c "$RDIR/travine.json"
    TRAVINE_PID=$LAUNCHED
}

# A gateway whose one proxy sends every target ("*") to one server; sets PORT.
travine_mask_proxy() {  # listen scheme, server URL
    PORT=$(free_port)
    travine_start PROXY "\"proxy\": {
        \"listen\": \"$1://127.0.0.1:$PORT\",
        \"locations\": {\"*\": \"@bench\"},
        \"@bench\": {\"$2\": {\"weight\": 1}}}"
    wait_http "$1://127.0.0.1:$PORT/proxy/status"
    travine_roles
}

wait_topology() {  # router port: until the router holds its first topology snapshot (10 s)
    for _ in $(seq 1 100); do
        curl -s --max-time 1 "http://127.0.0.1:$1/topology" |
            "$PYTHON" -c 'import json,sys; sys.exit(json.load(sys.stdin).get("topology") is None)' 2>/dev/null && return 0
        sleep 0.1
    done
    echo "the router has no topology after 10 s" >&2
    return 1
}

# A ZEB gateway: its router polling its own canned topology (or the topology URL given) and its
# proxy asking the router, then relaying the node's cluster to the plain upstream; sets PORT
# (the proxy's) and ROUTER_PORT.
travine_zeb() {  # [topology url]
    PORT=$(free_port)
    ROUTER_PORT=$(free_port)
    travine_start ZEB "\"router\": $(router_section "$ROUTER_PORT" "${1:-}"),
        \"proxy\": {
        \"listen\": \"http://127.0.0.1:$PORT\",
        \"@mav_zone1_node1\": {\"http://127.0.0.1:$UP_PORT\": {\"weight\": 1}}}"
    wait_http "http://127.0.0.1:$PORT/proxy/status"
    wait_http "http://127.0.0.1:$ROUTER_PORT/status"
    wait_topology "$ROUTER_PORT"
    travine_roles
}

travine_roles() {  # after its listeners answer: records the role processes
    note_children "$TRAVINE_PID"
    ROLE_PIDS=$(children_of "$TRAVINE_PID" | tr '\n' ' ')
    [ -n "$ROLE_PIDS" ] || { echo "travine started no role process" >&2; return 1; }
    rss_snapshot idle
}

rss_snapshot() {  # tag: VmRSS of the master and of each role process into RDIR/rss.<tag>
    local pid
    for pid in $TRAVINE_PID $ROLE_PIDS; do
        echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null || echo gone) $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"
    done >"$RDIR/rss.$1"
}

# --- measuring ------------------------------------------------------------------------------

ms() {  # a wrk latency (850.00us, 12.34ms, 1.20s, 2.00m) in milliseconds
    awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) ; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000; printf "%.2f", n }'
}

bytes() {  # a wrk size (512.00B, 1.50KB, 2.60MB, 1.10GB; powers of 1024) in bytes
    awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /KB$/) n *= 1024; else if (v ~ /MB$/) n *= 1048576;
        else if (v ~ /GB$/) n *= 1073741824; else if (v ~ /TB$/) n *= 1099511627776; printf "%.0f", n }'
}

cpu_busy() {  # before after cores [requests]: percent busy of those cores between two /proc/stat
    # copies; with a request count, the busy CPU time of those cores per request in µs instead
    "$PYTHON" - "$@" <<'EOF'
import os, sys
def load(path):
    cores = {}
    for line in open(path):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            v = list(map(int, f[1:9]))
            cores[int(f[0][3:])] = (sum(v), v[3] + v[4])
    return cores
want = []
for part in sys.argv[3].split(","):
    lo, _, hi = part.partition("-")
    want += range(int(lo), int(hi or lo) + 1)
a, b = load(sys.argv[1]), load(sys.argv[2])
total = sum(b[c][0] - a[c][0] for c in want)
idle = sum(b[c][1] - a[c][1] for c in want)
if len(sys.argv) > 4:
    requests = int(sys.argv[4])
    print(round((total - idle) / os.sysconf("SC_CLK_TCK") * 1e6 / requests) if requests else 0)
else:
    print(round(100 * (total - idle) / total) if total else 0)
EOF
}

KERNEL_COUNTERS="TcpExtListenOverflows TcpExtListenDrops TcpExtTCPSynRetrans"

kernel_counters() {  # the absolute values of KERNEL_COUNTERS, in that order, on one line
    # -s: the history file of nstat (shared by everyone on the host) stays as it is.
    # shellcheck disable=SC2086
    nstat -asz $KERNEL_COUNTERS | awk -v names="$KERNEL_COUNTERS" '
        { v[$1] = $2 }
        END { n = split(names, k, " "); for (i = 1; i <= n; i++) printf "%s%d", (i > 1 ? " " : ""), v[k[i]]; print "" }'
}

COMPLETED=0  # requests wrk completed against the travine of the row, warm-up included
WRK_RUNS=0   # wrk runs against the travine of the row, warm-ups included
# Set by a row: EXTENDED=1 adds wrk's errors by kind, the kernel's listen and SYN counters and
# the bytes a second to its results (BODY_BYTES: the bytes a second are requests/s times this
# request body size instead of wrk's Transfer/sec); WRK_SCRIPT is a Lua script for wrk.
EXTENDED=
BODY_BYTES=
WRK_SCRIPT=

wrk_args() {  # [header]: into WRK_ARGS, wrk's options for the row's connections, each closed
    # after its answer, and WRK_SCRIPT when the row has one
    WRK_ARGS=(-t"$WRK_THREADS" -c"$CONNECTIONS" --latency --timeout 10s -H "Connection: close")
    if [ -n "${1:-}" ]; then WRK_ARGS+=(-H "$1"); fi
    if [ -n "$WRK_SCRIPT" ]; then WRK_ARGS+=(-s "$WRK_SCRIPT"); fi
}

wrk_figures() {  # wrk output: "requests requests/s p99-ms max-ms" (0 for what it does not print)
    local requests rps
    requests=$(awk '/ requests in / {print $1}' "$1")
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$1")
    echo "${requests:-0} ${rps:-0} $(ms "$(awk '$1 == "99%" {print $2}' "$1")") $(ms "$(awk '$1 == "Latency" {print $4; exit}' "$1")")"
}

wrk_errors() {  # wrk output: "connect read write timeout non-2xx" (0 for what it does not print)
    awk '/Socket errors:/ {gsub(",", ""); c = $4; r = $6; w = $8; t = $10} /Non-2xx or 3xx/ {n = $NF}
        END {printf "%d %d %d %d %d\n", c, r, w, t, n}' "$1"
}

# family label url [header]: a one-second warm-up, then the measured run; appends
# "family|label|requests/s|p99 ms|requests|errors|busy%|upstream busy%|cpu µs/request" to the
# row's results. The CPU a request costs is what the system-under-test cores spent in the run
# (the process under test, its peers being idle, and the kernel's share of the traffic) over
# its requests: it drifts less with the host's speed than requests per second do.
measure() {
    local family=$1 label=$2 url=$3 out=$RDIR/wrk.$1.${2// /_}
    wrk_args "${4:-}"
    taskset -c "$WRK_CPUS" wrk "${WRK_ARGS[@]}" -d1s "$url" >"$out.warm" 2>&1
    local warm perf_pid= calls_pid=
    warm=$(awk '/ requests in / {print $1}' "$out.warm")
    if [ "${SYSCALLS:-0}" = 1 ]; then
        # Every system call made on the cores under test during the run, by name: only the
        # configuration measured runs there.
        perf stat -x, -a -C "$SUT_CPUS" -e 'syscalls:sys_enter_*' -o "$RDIR/syscalls.raw" \
            -- sleep "$DURATION" >/dev/null 2>&1 &
        calls_pid=$!
        record_pid m "$calls_pid"
    fi
    if [ "$family" = travine ] && [ -n "${PERF_DIR:-}" ]; then
        # shellcheck disable=SC2086  # PERF_CALLS is perf's own options, word by word
        perf record -q ${PERF_CALLS:--g} -o "$PERF_DIR/$ROW.data" -p "$(echo "$TRAVINE_PID $ROLE_PIDS" | xargs | tr ' ' ,)" \
            -- sleep "$DURATION" >"$RDIR/perf.out" 2>&1 &
        perf_pid=$!
        record_pid m "$perf_pid"
    fi
    [ -n "$EXTENDED" ] && kernel_counters >"$RDIR/kernel.before"
    cp /proc/stat "$RDIR/stat.before"
    taskset -c "$WRK_CPUS" wrk "${WRK_ARGS[@]}" -d"${DURATION}s" "$url" >"$out" 2>&1
    cp /proc/stat "$RDIR/stat.after"
    [ -n "$EXTENDED" ] && kernel_counters >"$RDIR/kernel.after"
    [ -n "$perf_pid" ] && { wait "$perf_pid" || true; }
    local count rps p99 c r w t n
    read -r count rps p99 _ < <(wrk_figures "$out")
    if [ -n "$calls_pid" ]; then
        wait "$calls_pid" || true
        # Per request of the run (the counting window is the run's own length).
        awk -F, -v n="$count" -v label="$label" '$3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 {
                sub("syscalls:sys_enter_", "", $3); total += $1; calls[$3] = $1 }
            END { printf "  %s: system calls a request: %.2f:", label, total / n
                  for (c in calls) if (calls[c] / n >= 0.01) printf " %s %.2f", c, calls[c] / n
                  printf "\n" }' "$RDIR/syscalls.raw" | tee -a "$RDIR/syscalls"
    fi
    read -r c r w t n < <(wrk_errors "$out")
    [ "$family" = travine ] && COMPLETED=$((COMPLETED + ${warm:-0} + count)) && WRK_RUNS=$((WRK_RUNS + 2))
    local extra=
    if [ -n "$EXTENDED" ]; then
        local before after rate
        read -r -a before <"$RDIR/kernel.before"
        read -r -a after <"$RDIR/kernel.after"
        if [ -n "$BODY_BYTES" ]; then
            rate=$(awk -v r="$rps" -v b="$BODY_BYTES" 'BEGIN { printf "%.0f", r * b }')
        else
            rate=$(bytes "$(awk '/^Transfer\/sec:/ {print $2}' "$out")")
        fi
        extra="|$c|$r|$w|$t|$n|$((after[0] - before[0]))|$((after[1] - before[1]))|$((after[2] - before[2]))|$rate"
    fi
    echo "$family|$label|$rps|$p99|$count|$((c + r + w + t + n))|$(cpu_busy "$RDIR/stat.before" "$RDIR/stat.after" "$SUT_CPUS")|$(cpu_busy "$RDIR/stat.before" "$RDIR/stat.after" "$UPSTREAM_CPUS")|$(cpu_busy "$RDIR/stat.before" "$RDIR/stat.after" "$SUT_CPUS" "$count")$extra" \
        >>"$WORK/results/$ROW"
}

# travine url, nginx scheme, [header], [haproxy url], [nginx path, default /bench]: travine,
# both nginx configurations and HAProxy when it runs in the row, in turn, ROUNDS times.
measure_rounds() {
    local url=$1 scheme=$2 header=${3:-} haproxy_url=${4:-} path=${5:-/bench}
    for _ in $(seq 1 "$ROUNDS"); do
        measure travine travine "$url" "$header"
        measure nginx "nginx $SUT_CORES workers" "$scheme://127.0.0.1:$NGINX_A_PORT$path" "$header"
        measure nginx "nginx $NGINX_WORKERS workers" "$scheme://127.0.0.1:$NGINX_B_PORT$path" "$header"
        [ -z "$haproxy_url" ] || measure haproxy "haproxy $SUT_CORES threads" "$haproxy_url"
    done
}

# --- the mask path against nginx and HAProxy ----------------------------------------------

# After upstream_start: travine's mask-path proxy (PORT), the nginx pair relaying with proxy_pass
# (the server and location directives given added) and HAProxy (HAPROXY_PORT), all to the plain
# upstream; LOG_MARK is where travine's log stood before them.
mask_peers_start() {  # [nginx server directives] [nginx location directives]
    travine_mask_proxy http "http://127.0.0.1:$UP_PORT"
    LOG_MARK=$(log_lines)
    nginx_pair_start http "$(nginx_proxy_server http @PORT@ "${1:-}" "${2:-}")"
    HAPROXY_PORT=$(free_port)
    haproxy_start "$HAPROXY_PORT" "$UP_PORT"
}

# travine, nginx and HAProxy each answer the path (a POST of the body file) with an answer of
# that size (and the answer file's bytes).
mask_peers_probe() {  # path size [answer file] [body file]
    probe_travine "http://127.0.0.1:$PORT$1" "" "${4:-}"
    expect_bytes travine "$2" "${3:-}"
    expect_200 "http://127.0.0.1:$NGINX_A_PORT$1" "" "${4:-}"
    expect_bytes nginx "$2" "${3:-}"
    expect_200 "http://127.0.0.1:$HAPROXY_PORT$1" "" "${4:-}"
    expect_bytes haproxy "$2" "${3:-}"
}

# The runs on the path, then the proxy's status (waited for up to the seconds given) and memory.
mask_peers_measure() {  # path [seconds]
    measure_rounds "http://127.0.0.1:$PORT$1" http "" "http://127.0.0.1:$HAPROXY_PORT$1" "$1"
    proxy_check "http://127.0.0.1:$PORT/proxy/status" "${2:-10}"
    rss_report
}

# The mask row with many connections, every process's limits raised for them; EXTENDED figures.
mask_many() {  # connections
    CONNECTIONS=$1
    EXTENDED=1
    NGINX_NOFILE=$NOFILE
    NGINX_CONNECTIONS=$NOFILE
    HAPROXY_MAXCONN=$((CONNECTIONS + 1000 > 8000 ? CONNECTIONS + 1000 : 8000))
    # Two descriptors a connection for a proxy; HAProxy asks for twice its maxconn.
    if [ "$NOFILE" -lt $((2 * HAPROXY_MAXCONN + 1024)) ]; then
        echo "the open-file limit $NOFILE is too low for $CONNECTIONS connections" >&2
        return 1
    fi
    echo "== mask$1: mask-path proxy to a plain upstream, $1 connections (open-file limit $NOFILE)"
    upstream_start
    mask_peers_start
    probe_travine "http://127.0.0.1:$PORT/bench"
    # Exchanges still under way end at their 15-second limit at the latest.
    mask_peers_measure /bench 20
    roles_check
}

# --- checks after the load --------------------------------------------------------------------

# The proxy's status once its load has stopped: "objects" back to 0 (waited for up to 10 s,
# or the seconds given) and every relayed answer counted; wrk stops with up to one request per
# connection in flight, which the proxy may still relay and count.
proxy_check() {  # status url [seconds]
    local doc
    for _ in $(seq 1 $((${2:-10} * 10))); do
        doc=$(curl -sk --max-time 2 "$1" || true)
        [ "$("$PYTHON" -c 'import json,sys; print(json.loads(sys.argv[1])["objects"])' "$doc" 2>/dev/null)" = 0 ] && break
        sleep 0.1
    done
    "$PYTHON" - "$doc" "$COMPLETED" "$((WRK_RUNS * CONNECTIONS))" <<'EOF'
import json, sys
try:
    doc = json.loads(sys.argv[1])
except ValueError:
    print("  travine proxy status: unreadable:", sys.argv[1][:200]); sys.exit()
completed, in_flight = int(sys.argv[2]), int(sys.argv[3])
relayed, own = {}, {}
for key, upstream in doc.items():
    if "@" not in key or not isinstance(upstream, dict):
        continue
    for peer in upstream.values():
        for status, n in peer.items():
            if status == "proxy":
                for s, m in n.items(): own[s] = own.get(s, 0) + m
            else:
                relayed[status] = relayed.get(status, 0) + n
counted = sum(relayed.values())
ok = doc.get("objects") == 0 and not own and set(relayed) <= {"200"} and 0 <= counted - completed <= in_flight
print(f'  travine proxy status: objects {doc.get("objects")}; counted {counted} relayed answers '
      f'{json.dumps(relayed, sort_keys=True)}, own answers {json.dumps(own, sort_keys=True)}; '
      f'wrk completed {completed} (up to {in_flight} more in flight when the runs stopped): '
      + ("ok" if ok else "NOT OK"))
EOF
}

router_active() {  # router port: the router's "active" count
    curl -s --max-time 2 "http://127.0.0.1:$1/status" |
        "$PYTHON" -c 'import json,sys; print(json.load(sys.stdin)["routing"]["active"])' 2>/dev/null || echo "?"
}

# The router's status once the load has stopped: "active" back to what it was at rest
# (waited for up to 10 s) and its connection count against the requests wrk completed.
router_check() {  # router port, "active" at rest
    local doc
    for _ in $(seq 1 100); do
        doc=$(curl -s --max-time 2 "http://127.0.0.1:$1/status" || true)
        [ "$("$PYTHON" -c 'import json,sys; print(json.loads(sys.argv[1])["routing"]["active"])' "$doc" 2>/dev/null)" = "$2" ] && break
        sleep 0.1
    done
    "$PYTHON" - "$doc" "$COMPLETED" "$2" <<'EOF'
import json, sys
try:
    routing = json.loads(sys.argv[1])["routing"]
except (ValueError, KeyError):
    print("  travine router status: unreadable:", sys.argv[1][:200]); sys.exit()
rules = {r.get("name", "?"): {k: r.get(k) for k in ("success", "failed")} for r in routing.get("rules", [])}
total, completed = routing.get("total", 0), int(sys.argv[2])
ok = str(routing.get("active")) == sys.argv[3] and total >= completed
print(f'  travine router status: active {routing.get("active")} (at rest before the load: {sys.argv[3]}), '
      f'total {total} connections (wrk completed {completed}; the rest are status and topology requests '
      f'and requests in flight when the runs stopped); rules {json.dumps(rules, sort_keys=True)}: '
      + ("ok" if ok else "NOT OK"))
EOF
}

rss_report() {
    # A role gives a burst's memory back at its loops' first heartbeat (one a second) that finds
    # no connection left: the figure after the load is taken once that has come.
    sleep 2
    rss_snapshot load
    "$PYTHON" - "$RDIR/rss.idle" "$RDIR/rss.load" "$CONNECTIONS" <<'EOF'
import sys
def load(path):
    return {f[0]: (f[1], int(f[2])) for f in (l.split() for l in open(path)) if len(f) == 3}
idle, after = load(sys.argv[1]), load(sys.argv[2])
parts = []
for i, (pid, (name, kb)) in enumerate(idle.items()):
    role = "master" if i == 0 else name
    parts.append(f"{role} {pid} {kb / 1024:.1f} MB at rest, {after.get(pid, ('', 0))[1] / 1024:.1f} MB after the {sys.argv[3]}-connection runs")
print("  travine VmRSS: " + "; ".join(parts))
EOF
}

role_names() {  # "pid...": "name pid" of each, joined by ", "
    local pid sep=
    for pid in $1; do
        printf '%s%s %s' "$sep" "$(cat "/proc/$pid/comm" 2>/dev/null || echo gone)" "$pid"
        sep=", "
    done
}

log_lines() {  # how many lines the row's travine log holds
    if [ -f "$RDIR/travine.log" ]; then wc -l <"$RDIR/travine.log"; else echo 0; fi
}

# The travine log's lines since LOG_MARK (it holds warnings and errors only), alike lines counted
# together: pids and connection numbers read as N.
log_report() {
    tail -n +$((LOG_MARK + 1)) "$RDIR/travine.log" 2>/dev/null | "$PYTHON" -c '
import collections, re, sys
lines = collections.Counter()
for line in sys.stdin:
    text = re.sub(r"^\w+ +\d+ [\d:]+ \S+ ", "", line.rstrip("\n"))
    lines[re.sub(r"([\[(])\d+([\])])", r"\1N\2", text)] += 1
if not lines:
    print("  travine log during the load: no line")
else:
    print(f"  travine log during the load: {sum(lines.values())} lines, the most frequent:")
    for text, n in lines.most_common(5):
        print(f"    {n:>8} x {text[:160]}")
'
}

# After the load: the role processes must be those at rest (none restarted); then the log.
roles_check() {
    local now
    now=$(children_of "$TRAVINE_PID" | xargs)
    if [ "$now" = "$(xargs <<<"$ROLE_PIDS")" ]; then
        echo "  travine roles: $(role_names "$now") ran throughout, none restarted: ok"
    else
        echo "  travine roles: at rest $(role_names "$ROLE_PIDS"), now $(role_names "$now"): NOT OK"
    fi
    log_report
}
