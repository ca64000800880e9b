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
# medians. The batch phase runs CYCLES cycles of the plain loop, before and
# after (BATCH_SECONDS each, the order turning from cycle to cycle, every
# run on an empty table) and reports the median of each cycle's ratios: the
# server's speed drifts by a quarter within minutes, and a ratio taken inside
# one cycle drifts far less than rates averaged over the whole phase.
#
#   bench/batch_compare.sh BEFORE_BINARY AFTER_BINARY STORAGE_BENCH [SECONDS=10] [ROUNDS=8] [CYCLES=12] [BATCH_SECONDS=4]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and DB_SERVER_PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=${1:?usage: batch_compare.sh BEFORE AFTER STORAGE_BENCH [SECONDS]}
after=${2:?}
storage_bench=${3:?}
seconds=${4:-10}
rounds=${5:-8}
cycles=${6:-12}
batch_seconds=${7:-4}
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
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
summary() {  # label
    local b a
    b=$(median "${rows[before]}"); a=$(median "${rows[after]}")
    echo "-- $1 (median): before $b rows/s (service $(median "${cpu_svc[before]}") us, server $(median "${cpu_srv[before]}") us per row)," \
        "after $a rows/s (service $(median "${cpu_svc[after]}") us, server $(median "${cpu_srv[after]}") us per row)," \
        "after/before $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b ? a / b : 0 }')"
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
summary "one-record requests"

echo "-- 1000-record batches, one sender ($cycles cycles of $batch_seconds s runs)"
# Each run starts on an empty table, as the plain loop's does: the
# one-record phase left each build a table as large as its rate there, and
# a larger table is slower to insert into.
batch_rate() {  # who
    if [ "$1" = plain ]; then
        "$storage_bench" --plain-batch 1000 "$batch_seconds"
        return
    fi
    local table="\`$DB_NAME\`.flespi_${port[$1]}" n0 n1
    sql "TRUNCATE TABLE $table"
    n0=$(sql "SELECT COUNT(*) FROM $table")
    wrk -t1 -c1 -d"${batch_seconds}s" --timeout 20s -s "$here/http_batch.lua" "http://127.0.0.1:${port[$1]}/" >/dev/null
    n1=$(sql "SELECT COUNT(*) FROM $table")
    echo $(((n1 - n0) / batch_seconds))
}
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b ? a / b : 0 }'; }
settle
after_plain="" before_plain="" after_before=""
for cycle in $(seq 1 "$cycles"); do
    case $((cycle % 3)) in
        1) order="plain before after" ;;
        2) order="after plain before" ;;
        0) order="before after plain" ;;
    esac
    declare -A got=()
    for who in $order; do got[$who]=$(batch_rate "$who"); done
    ap=$(ratio_of "${got[after]}" "${got[plain]}")
    bp=$(ratio_of "${got[before]}" "${got[plain]}")
    ab=$(ratio_of "${got[after]}" "${got[before]}")
    echo "   cycle $cycle ($order): plain ${got[plain]}, before ${got[before]}, after ${got[after]} rows/s;" \
        "after/plain $ap, before/plain $bp, after/before $ab"
    after_plain+=" $ap"; before_plain+=" $bp"; after_before+=" $ab"
done
echo "-- 1000-record batches (medians of $cycles cycles): after/plain $(median "$after_plain")," \
    "before/plain $(median "$before_plain"), after/before $(median "$after_before")"

sleep 3
echo "-- resident memory: before $((start_rss_before / 1024)) MiB at start, $(( $(rss_kib "${svc[before]}") / 1024 )) MiB idle after the load;" \
    "after $((start_rss_after / 1024)) MiB at start, $(( $(rss_kib "${svc[after]}") / 1024 )) MiB idle after the load"
