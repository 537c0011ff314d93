#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Load benchmark of travine against what its users would run instead, by hand (never in CI).
# Each row starts the travine role under test and its peers on the same pinned cores, a
# loopback nginx upstream on cores of its own and wrk on the remaining cores, then loads
# each in turn with "Connection: close", so every request opens new connections on every
# leg (travine opens a new upstream connection per request, and so are the peers set up).
# Every figure is requests/s and the 99th percentile latency of one wrk run after a
# one-second warm-up, and the CPU time the system-under-test cores spent per request in that
# run; each row prints travine against the faster configuration of each peer. The CPU a request
# is the steadier figure: when the host's speed drifts between runs, requests/s move with it.
# With ROUNDS above 1 the runs of a row take turns (travine, each peer, travine again, ...) and
# each figure is the median of its rounds: on a shared host the speed drifts within a minute,
# and turns spread that drift over every configuration alike.
#
#   bench/proxy_load.sh [seconds] [connections]          default 10 s, 64 connections
#   ROWS="router mask" bench/proxy_load.sh 5             only the rows named, in that order
#   ROUNDS=3 bench/proxy_load.sh 5                        each row's runs three times over, in turn
#   ROWS="mask1000 mask5000 big body reload" bench/proxy_load.sh 5   the slow rows, not run by default
#
# Rows, one file each in bench/rows/<row>.sh (the row's configurations and why they are so),
# sourced with the shared functions of bench/lib.sh:
#   https     proxy with an https listener vs nginx "listen ssl" + proxy_pass
#   upstream  proxy with a plain listener forwarding to an https upstream vs nginx proxy_pass https://
#   router    the router role answering a VEX-FORCE-NODE request from its canned topology
#             vs nginx answering the same JSON with "return 200"
#   mask      mask-path proxy vs nginx proxy_pass and HAProxy (mode http, option httpclose)
#   zeb       proxy of a ZEB gateway asking the router (on the same cores), then relaying,
#             vs nginx auth_request to a decision server block (same process) + proxy_pass
#   mask1000  the mask row with 1000 and with 5000 concurrent connections (whatever the command
#   mask5000  line says), with wrk's errors by kind and the kernel's listen and SYN counters
#   big       mask-path proxy relaying a 1,000,000-byte answer vs nginx proxy_pass and HAProxy
#   body      a POST with a 1,000,000-byte body through the mask-path proxy vs nginx proxy_pass
#             and HAProxy
#   reload    64 connections for 10 s while the master gets SIGHUP 5 times: travine's mask path
#             (plain and HTTPS) and ZEB gateway vs nginx proxy_pass (plain and with ssl)
#
# The script raises its open-file limit (ulimit -n) to the hard limit, for wrk, travine and the
# peers it starts; the rows with many connections give nginx worker_rlimit_nofile and
# worker_connections of that limit and HAProxy a maxconn above the connections (its ulimit-n
# follows), and stop when the limit cannot hold two descriptors per connection.
#
# nginx runs twice in every row: with as many workers as it has cores (as many as travine runs
# loops per role, one per core of its affinity mask) and with as many as the machine reports
# (NGINX_WORKERS); HAProxy with nbthread equal to the cores. After its runs each travine process tree is checked: the proxy's status
# "objects" must be back to 0 and its counters must hold every answer wrk received (plus at
# most one in flight per connection when a run stops), and VmRSS of the master and of each
# role process is printed at rest and after the load (2 s after it, once the roles' heartbeats
# have given a burst's memory back).
#
# Full handshakes: wrk keeps its SSL object across reconnects and offers its previous session
# on every new connection; against nginx with its defaults (session tickets on) nearly every
# handshake of a wrk run resumes (1761 of 1763 when checked with $ssl_session_reused). So every
# nginx TLS server here runs with "ssl_session_tickets off" and "ssl_session_cache off" (and
# nginx as a client with proxy_ssl_session_reuse off); travine cannot resume at all: its TLS
# contexts keep no session cache and issue no tickets. Every TLS row checks its servers with
# "openssl s_client -reconnect" and prints how many reconnects resumed (must be 0).
#
# Environment: SUT_CPUS (cores of travine and its peers, default 0-1), UPSTREAM_CPUS (2-3: on
# one core the upstream is the bottleneck of the mask rows), WRK_CPUS (4 to the last core), WRK_THREADS (one per wrk core), NGINX_WORKERS (the second
# nginx configuration, default nproc), TLS_UPSTREAM_CPUS and TLS_WRK_CPUS (the upstream's and
# wrk's cores in rows upstream and body: 2-5 and 6 to the last core on 8 cores or more, else as
# the other rows), TRAVINE (default build-bench/travine, built in Release
# when it is not set), PERF_DIR (when set, travine's processes are recorded with perf record -g
# during each measured run, into PERF_DIR/<row>.data; PERF_CALLS replaces perf's -g, e.g.
# "--call-graph dwarf" through libraries built without frame pointers), KEEP=1 (keep the work directory with
# every configuration, log and wrk output), SYSCALLS=1 (each run counts the system calls made
# on the cores under test with perf's syscall tracepoints and prints them per request, by name). As
# root, missing tools are installed with apt-get.
# Only loopback addresses are used; every process started is stopped by its pid.
set -euo pipefail

DURATION=${1:-10}
CONNECTIONS=${2:-64}
ROWS=${ROWS:-https upstream router mask zeb}
ROUNDS=${ROUNDS:-1}
BENCH=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$BENCH/.." && pwd)
# The shared functions, then each row's function row_<row>.
source "$BENCH/lib.sh"
source "$BENCH/rows/https.sh"
source "$BENCH/rows/upstream.sh"
source "$BENCH/rows/router.sh"
source "$BENCH/rows/mask.sh"
source "$BENCH/rows/zeb.sh"
source "$BENCH/rows/mask1000.sh"
source "$BENCH/rows/mask5000.sh"
source "$BENCH/rows/big.sh"
source "$BENCH/rows/body.sh"
source "$BENCH/rows/reload.sh"

NPROC=$(nproc)
SUT_CPUS=${SUT_CPUS:-0-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
WRK_CPUS=${WRK_CPUS:-4-$((NPROC - 1))}
NGINX_WORKERS=${NGINX_WORKERS:-$NPROC}
if [ "$NPROC" -ge 8 ]; then
    TLS_UPSTREAM_CPUS=${TLS_UPSTREAM_CPUS:-2-5}
    TLS_WRK_CPUS=${TLS_WRK_CPUS:-6-$((NPROC - 1))}
else
    TLS_UPSTREAM_CPUS=${TLS_UPSTREAM_CPUS:-$UPSTREAM_CPUS}
    TLS_WRK_CPUS=${TLS_WRK_CPUS:-$WRK_CPUS}
fi
SUT_CORES=$(count_cpus "$SUT_CPUS")
UPSTREAM_CORES=$(count_cpus "$UPSTREAM_CPUS")
WRK_THREADS=${WRK_THREADS:-$(count_cpus "$WRK_CPUS")}

for row in $ROWS; do
    declare -F "row_$row" >/dev/null ||
        { echo "unknown row: $row (rows: https upstream router mask zeb mask1000 mask5000 big body reload)" >&2; exit 1; }
done

# Every process started here inherits the limit: wrk, travine, nginx and HAProxy.
NOFILE=$(ulimit -Hn)
if [ "$NOFILE" = unlimited ] || [ "$NOFILE" -gt 1048576 ]; then NOFILE=1048576; fi
ulimit -n "$NOFILE"

# --- tools ----------------------------------------------------------------------------------

missing=()
for pair in wrk:wrk nginx:nginx haproxy:haproxy perf:linux-perf; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "installing ${missing[*]}" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
            { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
    else
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    fi
fi
for tool in wrk nginx taskset curl openssl python3 ps; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
# The system's interpreter: a version manager's shim on PATH can take seconds per start.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=$(command -v python3)
for row in mask mask1000 mask5000 big body; do
    if [[ " $ROWS " == *" $row "* ]] && ! command -v haproxy >/dev/null; then echo "missing: haproxy" >&2; exit 1; fi
done
for row in mask1000 mask5000 big body; do
    if [[ " $ROWS " == *" $row "* ]] && ! command -v nstat >/dev/null; then echo "missing: nstat (iproute2)" >&2; exit 1; fi
done
if [ -n "${PERF_DIR:-}" ] && ! command -v perf >/dev/null; then echo "missing: perf" >&2; exit 1; fi

if [ -z "${TRAVINE:-}" ]; then
    TRAVINE=$REPO/build-bench/travine
    bash "$REPO/scripts/install-deps.sh"  # the build's own packages (mimalloc, Boost, ...)
    if [ ! -f "$REPO/build-bench/CMakeCache.txt" ]; then
        cmake -S "$REPO" -B "$REPO/build-bench" -DCMAKE_BUILD_TYPE=Release -DTRAVINE_TESTS=OFF >/dev/null
    fi
    # Always brought up to date, so the figures are those of the tree as it is.
    cmake --build "$REPO/build-bench" -j"$NPROC" --target travine >"$REPO/build-bench/bench-build.log" 2>&1 ||
        { tail -30 "$REPO/build-bench/bench-build.log" >&2; exit 1; }
fi
TRAVINE=$(realpath "$TRAVINE")
[ -x "$TRAVINE" ] || { echo "missing: $TRAVINE" >&2; exit 1; }

# --- run ------------------------------------------------------------------------------------

WORK=$(mktemp -d /tmp/proxy_load.XXXXXX)
mkdir -p "$WORK/results"
[ -n "${PERF_DIR:-}" ] && mkdir -p "$PERF_DIR" && PERF_DIR=$(realpath "$PERF_DIR")

cleanup() {
    local f
    for f in "$WORK"/*/pids; do [ -f "$f" ] && stop_pids "$f"; done
    wait 2>/dev/null || true
    if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

CERT=$WORK/cert.pem
KEY=$WORK/key.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$KEY" -out "$CERT" -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null

echo "travine $TRAVINE ($SUT_CORES loops per role: one per core it may use); travine and its peers on cores $SUT_CPUS, upstream on $UPSTREAM_CPUS, wrk on $WRK_CPUS ($WRK_THREADS threads)"
echo "$CONNECTIONS connections, ${DURATION}s per run after a 1 s warm-up, $ROUNDS round(s) per row (medians), Connection: close; busy% is of the cores $SUT_CPUS, upstream% of $UPSTREAM_CPUS, cpu us/req the busy time of $SUT_CPUS per request; the cpu ratio is travine's over the peer's (below 1: travine spends less)"
FAILED=()
for ROW in $ROWS; do
    RDIR=$WORK/$ROW
    mkdir -p "$RDIR"
    set +e
    (
        set -e
        trap 'stop_pids "$RDIR/pids"' EXIT
        trap 'exit 130' INT TERM
        "row_$ROW"
    )
    rc=$?
    set -e
    [ -f "$WORK/results/$ROW" ] && "$PYTHON" "$BENCH/report.py" row "$WORK/results/$ROW"
    if [ $rc != 0 ]; then
        FAILED+=("$ROW")
        echo "  row $ROW could not be completed (status $rc); its logs: $RDIR" >&2
        tail -5 "$RDIR"/travine.log "$RDIR"/*/error.log 2>/dev/null | sed 's/^/    /' >&2 || true
        KEEP=1
    fi
done

echo
echo "== summary ($CONNECTIONS connections, ${DURATION}s, Connection: close; ratios travine / peer)"
results=()
for ROW in $ROWS; do [ -f "$WORK/results/$ROW" ] && results+=("$WORK/results/$ROW"); done
[ ${#results[@]} -gt 0 ] && "$PYTHON" "$BENCH/report.py" summary "${results[@]}"
[ ${#FAILED[@]} -eq 0 ] || { echo "rows not completed: ${FAILED[*]}"; exit 1; }
