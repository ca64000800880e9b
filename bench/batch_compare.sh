#!/usr/bin/env bash
# Two builds of the service side by side on one database, in one run: 64
# connections posting one record each, then one sender posting 1000-record
# batches one at a time, with the CPU per stored row of the service and the
# server; the plain Connector/C batch loop as the ceiling; and the resident
# memory of each idle service after that load. Loopback only.
#
# The server slows down as its buffer pool fills and flushes, so every
# phase runs the builds in the order before, after, after, before (the
# plain loop between the two middle runs), after the server has written
# out its dirty pages, and each figure is the mean of its two runs.
#
#   bench/batch_compare.sh BEFORE_BINARY AFTER_BINARY STORAGE_BENCH [SECONDS=10]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and DB_SERVER_PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=${1:?usage: batch_compare.sh BEFORE AFTER STORAGE_BENCH [SECONDS]}
after=${2:?}
storage_bench=${3:?}
seconds=${4:-10}
pids=()
dirs=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    rm -rf "${dirs[@]}"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
sql() { MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" -N -e "$1"; }

# Waits (at most 60 s) until the server has flushed the pages dirtied by the
# previous runs, so that no run pays for another's writes.
settle() {
    local dirty
    for _ in $(seq 1 60); do
        dirty=$(sql "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'" | cut -f2)
        [ "${dirty:-0}" -lt 100 ] && break
        sleep 1
    done
    sleep 1
}

declare -A port svc
start() {  # name binary
    local p workdir
    # A port nobody listens on yet: others run services on this machine too.
    while :; do
        p=$(( 30000 + RANDOM % 20000 ))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || break
    done
    workdir=$(mktemp -d /tmp/tr-bench-svc-XXXXXX)
    dirs+=("$workdir")
    (cd "$workdir" && SERVER_PORT=$p exec "$2" >/dev/null 2>"$workdir/err") &
    svc[$1]=$!
    pids+=("$!")
    port[$1]=$p
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break
        sleep 0.1
    done
    kill -0 "${svc[$1]}" 2>/dev/null || { cat "$workdir/err" >&2; exit 1; }
}

declare -A rows cpu_svc cpu_srv runs
measure() {  # name connections script
    local out r s d
    out=$("$here/http_rows.sh" "${port[$1]}" "$seconds" "$2" "${svc[$1]}" "$DB_SERVER_PID" "$3")
    r=$(awk '/^http rows\/s/ {print $3}' <<<"$out")
    s=$(sed -n 's/.*service \([0-9]*\) us.*/\1/p' <<<"$out")
    d=$(sed -n 's/.*server \([0-9]*\) us.*/\1/p' <<<"$out")
    echo "   $1: $r rows/s, CPU per row service ${s:-?} us, server ${d:-?} us"
    rows[$1]=$(( ${rows[$1]:-0} + r ))
    cpu_svc[$1]=$(( ${cpu_svc[$1]:-0} + ${s:-0} ))
    cpu_srv[$1]=$(( ${cpu_srv[$1]:-0} + ${d:-0} ))
    runs[$1]=$(( ${runs[$1]:-0} + 1 ))
}
summary() {  # label plain-rate-or-empty
    local b=$(( rows[before] / runs[before] )) a=$(( rows[after] / runs[after] ))
    echo "-- $1: before $b rows/s (service $(( cpu_svc[before] / runs[before] )) us, server $(( cpu_srv[before] / runs[before] )) us per row)," \
        "after $a rows/s (service $(( cpu_svc[after] / runs[after] )) us, server $(( cpu_srv[after] / runs[after] )) us per row)," \
        "after/before $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b ? a / b : 0 }')"
    if [ -n "${2:-}" ]; then
        echo "-- $1: plain Connector/C loop $2 rows/s, after/plain $(awk -v a="$a" -v p="$2" 'BEGIN { printf "%.2f", p ? a / p : 0 }')"
    fi
    unset rows cpu_svc cpu_srv runs
    declare -gA rows cpu_svc cpu_srv runs
}

start before "$before"
start after "$after"
start_rss_before=$(rss_kib "${svc[before]}")
start_rss_after=$(rss_kib "${svc[after]}")

echo "-- one-record requests, 64 connections"
for who in before after after before; do
    settle
    measure "$who" 64 http_rows.lua
done
summary "one-record requests"

echo "-- 1000-record batches, one sender"
plain_total=0
for who in before after plain after before; do
    settle
    if [ "$who" = plain ]; then
        p=$("$storage_bench" --plain-batch 1000 "$seconds")
        echo "   plain Connector/C loop: $p rows/s"
        plain_total=$p
    else
        measure "$who" 1 http_batch.lua
    fi
done
summary "1000-record batches" "$plain_total"

sleep 3
echo "-- resident memory: before $((start_rss_before / 1024)) MiB at start, $(( $(rss_kib "${svc[before]}") / 1024 )) MiB idle after the load;" \
    "after $((start_rss_after / 1024)) MiB at start, $(( $(rss_kib "${svc[after]}") / 1024 )) MiB idle after the load"
