#!/usr/bin/env bash
# Two builds of the service side by side on one database, in one run: 64
# connections posting one record each, then one sender posting 1000-record
# batches one at a time, with the CPU per stored row of the service and the
# server; the plain Connector/C batch loop as the ceiling; and the resident
# memory of each idle service after that load. Loopback only.
#
# The server slows down as its buffer pool fills and flushes, and the
# machine is shared, so the builds take turns: the one-record phase runs
# ROUNDS short runs of each, alternating which goes first, and reports
# medians; the batch phase runs plain loop, before, after, plain, after,
# before, plain, each after the server has written out its dirty pages, and
# reports means.
#
#   bench/batch_compare.sh BEFORE_BINARY AFTER_BINARY STORAGE_BENCH [SECONDS=10] [ROUNDS=8]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and DB_SERVER_PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=${1:?usage: batch_compare.sh BEFORE AFTER STORAGE_BENCH [SECONDS]}
after=${2:?}
storage_bench=${3:?}
seconds=${4:-10}
rounds=${5:-8}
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

declare -A rows cpu_svc cpu_srv  # space-separated figures per build
measure() {  # name connections script seconds
    local out r s d
    out=$("$here/http_rows.sh" "${port[$1]}" "$4" "$2" "${svc[$1]}" "$DB_SERVER_PID" "$3")
    r=$(awk '/^http rows\/s/ {print $3}' <<<"$out")
    s=$(sed -n 's/.*service \([0-9]*\) us.*/\1/p' <<<"$out")
    d=$(sed -n 's/.*server \([0-9]*\) us.*/\1/p' <<<"$out")
    echo "   $1: $r rows/s, CPU per row service ${s:-?} us, server ${d:-?} us"
    rows[$1]+=" $r"
    cpu_svc[$1]+=" ${s:-0}"
    cpu_srv[$1]+=" ${d:-0}"
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
mean() { tr ' ' '\n' <<<"$1" | grep . | awk '{s += $1} END {print NR ? int(s / NR) : 0}'; }
summary() {  # label median|mean plain-rate-or-empty
    local b a f=$2
    b=$($f "${rows[before]}"); a=$($f "${rows[after]}")
    echo "-- $1 ($f): before $b rows/s (service $($f "${cpu_svc[before]}") us, server $($f "${cpu_srv[before]}") us per row)," \
        "after $a rows/s (service $($f "${cpu_svc[after]}") us, server $($f "${cpu_srv[after]}") us per row)," \
        "after/before $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b ? a / b : 0 }')"
    if [ -n "${3:-}" ]; then
        echo "-- $1: plain Connector/C loop $3 rows/s, after/plain $(awk -v a="$a" -v p="$3" 'BEGIN { printf "%.2f", p ? a / p : 0 }')"
    fi
    rows=(); cpu_svc=(); cpu_srv=()
}

start before "$before"
start after "$after"
start_rss_before=$(rss_kib "${svc[before]}")
start_rss_after=$(rss_kib "${svc[after]}")

echo "-- one-record requests, 64 connections"
settle
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then order="before after"; else order="after before"; fi
    for who in $order; do measure "$who" 64 http_rows.lua $(( (seconds + 1) / 2 )); done
done
summary "one-record requests" median

echo "-- 1000-record batches, one sender"
# The plain loop moves with the server's state as much as the builds do, so
# it takes turns with them too. Each run starts on an empty table, as the
# plain loop's does: the one-record phase left each build a table as large
# as its rate there, and a larger table is slower to insert into.
plain_rates=""
for who in plain before after plain after before plain; do
    [ "$who" = plain ] || sql "TRUNCATE TABLE \`$DB_NAME\`.flespi_${port[$who]}"
    settle
    if [ "$who" = plain ]; then
        p=$("$storage_bench" --plain-batch 1000 "$seconds")
        echo "   plain Connector/C loop: $p rows/s"
        plain_rates+=" $p"
    else
        measure "$who" 1 http_batch.lua "$seconds"
    fi
done
summary "1000-record batches" mean "$(mean "$plain_rates")"

sleep 3
echo "-- resident memory: before $((start_rss_before / 1024)) MiB at start, $(( $(rss_kib "${svc[before]}") / 1024 )) MiB idle after the load;" \
    "after $((start_rss_after / 1024)) MiB at start, $(( $(rss_kib "${svc[after]}") / 1024 )) MiB idle after the load"
