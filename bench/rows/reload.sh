# shellcheck shell=bash
# Row reload: 64 connections for 10 s while the master gets SIGHUP 5 times, 1.5 s apart from
# 1.5 s on: travine's mask path, its HTTPS listener (mask path), a ZEB gateway (router + proxy)
# whose router polls itself for its topology (as in row zeb) and one whose router polls the
# upstream for the same document, and nginx proxy_pass, plain and with ssl, each reloaded by
# SIGHUP to its master. Per configuration the answers, p99 and the longest latency, wrk's socket
# errors and non-2xx answers; "lost" = errors + non-2xx (wrk retries a refused connect at once,
# so connect errors count attempts, not requests). After the run the master must still run with
# every role answering, and its log must show each role ending in order once per SIGHUP and no
# other end. One travine runs at a time.

RELOADS=5          # SIGHUPs of a reload run, 1.5 s apart from 1.5 s on
RELOAD_SECONDS=10  # the length of a reload run

# wrk for RELOAD_SECONDS while the master gets its SIGHUPs; appends "reload|label|answered|
# requests/s|connect|read|write|timeout|non-2xx|p99 ms|max ms" to the row's results.
reload_run() {  # label url master-pid [header]
    local label=$1 url=$2 master=$3 out=$RDIR/wrk.reload.${1// /_} start wrk_pid i
    out=${out//,/}
    wrk_args "${4:-}"
    start=$(started_at "$master")
    taskset -c "$WRK_CPUS" wrk "${WRK_ARGS[@]}" -d"${RELOAD_SECONDS}s" "$url" >"$out" 2>&1 &
    wrk_pid=$!
    record_pid m "$wrk_pid"
    for i in $(seq 1 "$RELOADS"); do
        sleep 1.5
        alive "$master" "$start" || { echo "$label: the master $master is gone before SIGHUP $i" >&2; break; }
        kill -HUP "$master"
    done
    wait "$wrk_pid" || true
    local requests rps p99 max c r w t n
    read -r requests rps p99 max < <(wrk_figures "$out")
    read -r c r w t n < <(wrk_errors "$out")
    echo "reload|$label|$requests|$rps|$c|$r|$w|$t|$n|$p99|$max" >>"$WORK/results/$ROW"
}

# After a reload run: the master still runs with its roles and answers, and the log since
# LOG_MARK shows RELOADS orderly ends of each role and no other end.
travine_reload_check() {  # label roles probe-url [probe-header]
    local label=$1 roles=$2 ok=ok start pids ends orderly
    start=$(awk -v p="$TRAVINE_PID" '$1 == "m" && $2 == p {print $3}' "$RDIR/pids")
    if ! alive "$TRAVINE_PID" "$start"; then
        echo "  $label: the master $TRAVINE_PID is gone: NOT OK"
        return 0
    fi
    expect_200 "$3" "${4:-}" || ok="NOT OK"
    pids=$(children_of "$TRAVINE_PID" | xargs)
    [ "$(wc -w <<<"$pids")" = "$roles" ] || ok="NOT OK"
    note_children "$TRAVINE_PID"
    ends=$(tail -n +$((LOG_MARK + 1)) "$RDIR/travine.log" | grep -c '\* process([0-9]*): ' || true)
    orderly=$(tail -n +$((LOG_MARK + 1)) "$RDIR/travine.log" | grep -c '\* process([0-9]*): completed, code(0)' || true)
    { [ "$orderly" = $((roles * RELOADS)) ] && [ "$ends" = "$orderly" ]; } || ok="NOT OK"
    echo "  $label: master $TRAVINE_PID running with $(role_names "$pids"), answering; role ends logged:" \
        "$orderly orderly of $ends (expected $((roles * RELOADS)) orderly, no other): $ok"
}

# Stops the row's travine (TERM to its master) and waits up to 30 s until the master and its
# roles are gone; its log is kept as travine.<tag>.log.
travine_stop() {  # tag
    local procs=() p left=1
    for p in $TRAVINE_PID $(children_of "$TRAVINE_PID"); do procs+=("$p:$(started_at "$p")"); done
    kill -TERM "$TRAVINE_PID"
    for _ in $(seq 1 300); do
        left=0
        for p in "${procs[@]}"; do alive "${p%:*}" "${p#*:}" && left=1; done
        [ $left = 0 ] && break
        sleep 0.1
    done
    [ $left = 0 ] || { echo "travine ($1) still runs 30 s after SIGTERM" >&2; return 1; }
    mv "$RDIR/travine.log" "$RDIR/travine.$1.log"
}

# nginx after its reload run: the master runs, as many workers as configured (the old ones
# gone; waited for up to 10 s), and it answers.
nginx_reload_check() {  # label master workers url
    local ok=ok n
    for _ in $(seq 1 100); do
        n=$(children_of "$2" | wc -l)
        [ "$n" = "$3" ] && break
        sleep 0.1
    done
    [ "$n" = "$3" ] || ok="NOT OK"
    expect_200 "$4" || ok="NOT OK"
    note_children "$2"
    echo "  $1: master $2 running with $n workers (configured $3), answering: $ok"
}

row_reload() {
    CONNECTIONS=64
    echo "== reload: $CONNECTIONS connections for ${RELOAD_SECONDS}s, SIGHUP to the master $RELOADS times, 1.5 s apart from 1.5 s on"
    local document
    document=$(tr -d '\n' <"$REPO/examples/mock_responces/si-leaf-components.json")
    [[ $document != *[\'\$]* ]] || { echo "the canned topology holds a quote or a dollar sign" >&2; return 1; }
    upstream_start "location = /mock/leaf-components { default_type application/json; return 200 '$document'; }"
    local scheme url
    for scheme in http https; do
        travine_mask_proxy "$scheme" "http://127.0.0.1:$UP_PORT"
        url=$scheme://127.0.0.1:$PORT/bench
        LOG_MARK=$(log_lines)
        expect_200 "$url"
        reload_run "travine $scheme mask path" "$url" "$TRAVINE_PID"
        travine_reload_check "travine $scheme mask path" 1 "$url"
        travine_stop "$scheme"
    done

    # The ZEB gateway twice: its router polling itself for its topology, as in row zeb, and
    # polling the upstream, which serves the same document.
    local topology label
    for topology in "" "http://127.0.0.1:$UP_PORT/mock/leaf-components"; do
        label="travine zeb, topology from ${topology:+the upstream}"
        [ -n "$topology" ] || label+="itself"
        travine_zeb "$topology"
        url=http://127.0.0.1:$PORT/bench
        LOG_MARK=$(log_lines)
        expect_200 "$url" "$FORCE_NODE"
        reload_run "$label" "$url" "$TRAVINE_PID" "$FORCE_NODE"
        # The restarted router routes once it has its topology again.
        wait_topology "$ROUTER_PORT" || true
        travine_reload_check "$label" 2 "$url" "$FORCE_NODE"
        travine_stop "zeb${topology:+-upstream}"
    done

    local port name nginx_pid
    for scheme in http https; do
        port=$(free_port)
        name=nginx
        [ "$scheme" = http ] || name=nginx-ssl
        nginx_run "$name" "$SUT_CPUS" "$SUT_CORES" "$scheme://127.0.0.1:$port/" "$(nginx_proxy_server "$scheme" "$port")"
        nginx_pid=$LAUNCHED
        reload_run "nginx $scheme" "$scheme://127.0.0.1:$port/bench" "$nginx_pid"
        nginx_reload_check "nginx $scheme" "$nginx_pid" "$SUT_CORES" "$scheme://127.0.0.1:$port/bench"
    done
}
