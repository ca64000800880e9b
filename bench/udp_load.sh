#!/usr/bin/env bash
# UDP intake under load, on loopback, against a private MariaDB it starts
# itself. It prints:
#   1. the plain Connector/C loop's rows/s (25 threads, prepare/execute/close),
#   2. for paced one-record datagrams from one sender at rising multiples of
#      that rate, whether every datagram was stored by the end of the sending
#      window (plus a short grace), and the service's CPU time per stored
#      row; then the rows/s stored while 1.5 times that rate is offered,
#   3. the service's resident memory while a flood far above that rate runs
#      for 10 s, the datagrams it dropped, the memory bound, and the latency
#      (p50/p99) of one-record HTTP requests sent every 0.5 s meanwhile, with
#      how many acknowledged records are missing from the table,
#   4. recovery: the database killed, datagrams sent for 5 s, the database
#      started again on its port; whether all were stored once, the time from
#      its return until the backlog was empty, and the memory they held;
#   5. drain: the database killed again, a flood fills the backlog up to its
#      bound, the database comes back and the service gets SIGTERM at once;
#      the time until it exits and whether every kept datagram was stored.
# The service's standard output goes to a file. Everything it starts (the
# database, the service) is stopped by PID at the end; bounded in time.
#
#   bench/udp_load.sh [BUILD_DIR]      (default: build-udp-bench, Release)
# Environment: STEP_SECONDS (8), FRACTIONS ("0.25 0.50 0.75 1.00 1.50 2.00 2.50 3.00 3.50 4.00"),
#              FLOOD_SECONDS (10), OUTAGE_RATE (2000 datagrams/s), DRAIN_TIMEOUT (120 s, the
#              service's SHUTDOWN_TIMEOUT), KEEP_WORK=1 keeps the temp dir.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-udp-bench}
step_seconds=${STEP_SECONDS:-8}
fractions=${FRACTIONS:-"0.25 0.50 0.75 1.00 1.50 2.00 2.50 3.00 3.50 4.00"}
outage_rate=${OUTAGE_RATE:-2000}
flood_seconds=${FLOOD_SECONDS:-10}
grace=0.5

work=$(mktemp -d "${TMPDIR:-/tmp}/udp-load.XXXXXX")
svc=""
cleanup() {
    if [ -n "$svc" ] && kill -0 "$svc" 2>/dev/null; then
        kill -TERM "$svc" 2>/dev/null || true
        wait "$svc" 2>/dev/null || true
    fi
    "$root/scripts/mariadb-sandbox" stop "$work/db" >/dev/null 2>&1 || true
    if [ "${KEEP_WORK:-0}" != 1 ]; then rm -rf "$work"; else echo "work dir kept: $work" >&2; fi
}
trap cleanup EXIT

echo "building in $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTR_BUILD_BENCH=ON -DTR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target telematics-receiver udp_sender >/dev/null
sender="$build/bench/udp_sender"

"$root/scripts/mariadb-sandbox" start "$work/db" >/dev/null
eval "$("$root/scripts/mariadb-sandbox" env "$work/db")"
sql() { mariadb --no-defaults --socket="$DB_ROOT_SOCKET" -uroot -N -B "$DB_NAME" -e "$1"; }

port=$("$sender" freeport)
admin_port=$("$sender" freeport)
table="flespi_$port"
(cd "$work" && exec env -i PATH=/usr/bin:/bin DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" DB_USER="$DB_USER" \
    DB_PASSWORD="$DB_PASSWORD" DB_NAME="$DB_NAME" SERVER_PORT="$port" ADMIN_PORT="$admin_port" \
    SHUTDOWN_TIMEOUT="${DRAIN_TIMEOUT:-120}" \
    "$build/telematics-receiver" >"$work/service.out" 2>"$work/service.err") &
svc=$!
for _ in $(seq 1 200); do
    grep -q "Servidor UDP iniciado en puerto $port" "$work/service.out" 2>/dev/null && break
    kill -0 "$svc" 2>/dev/null || { cat "$work/service.err" >&2; exit 1; }
    sleep 0.1
done
grep -q "Servidor UDP iniciado" "$work/service.out" || { echo "service did not start" >&2; exit 1; }

rows() { sql "SELECT COUNT(*) FROM $table"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$svc/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# Waits until the row count has not moved for 2 s (at most 120 s); prints it.
drained_rows() {
    local last=-1 now stable=0
    for _ in $(seq 1 240); do
        now=$(rows)
        if [ "$now" = "$last" ]; then
            stable=$((stable + 1))
            [ "$stable" -ge 4 ] && break
        else
            stable=0
        fi
        last=$now
        sleep 0.5
    done
    echo "$last"
}

sql "CREATE TABLE bench_plain LIKE $table"
read -r plain_a cpu_a < <("$sender" plain 25 "$step_seconds" bench_plain)
sql "TRUNCATE TABLE bench_plain"
read -r plain_b cpu_b < <("$sender" plain 25 "$step_seconds" bench_plain)
plain=$(( (plain_a + plain_b) / 2 ))
echo "plain Connector/C loop, 25 threads: $plain_a and $plain_b rows/s (mean $plain);" \
    "client CPU $cpu_a and $cpu_b us/row"
echo
printf '%-9s %9s %10s %10s %12s %10s %s\n' fraction rate/s sent stored+0.5s stored_final cpu_us/row result
best=""
for f in $fractions; do
    rate=$(awk -v p="$plain" -v f="$f" 'BEGIN { printf "%d", p * f }')
    sql "TRUNCATE TABLE $table"
    t0=$(cpu_ticks)
    sent=$("$sender" send "$port" "$rate" "$step_seconds" "step$f")
    sleep "$grace"
    on_time=$(rows)
    final=$(drained_rows)
    t1=$(cpu_ticks)
    cpu_us=$(awk -v t=$((t1 - t0)) -v hz="$ticks_per_second" -v n="$final" \
        'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "-" }')
    if [ "$on_time" -ge "$sent" ]; then result="kept up"; best=$f; else result="fell behind"; fi
    [ "$final" -lt "$sent" ] && result="$result, lost $((sent - final))"
    printf '%-9s %9s %10s %10s %12s %10s %s\n' "$f" "$rate" "$sent" "$on_time" "$final" "$cpu_us" "$result"
    [ "$on_time" -ge "$sent" ] || break
done
echo "highest rate with every datagram stored in time: ${best:-none} x plain loop"

# Saturation: offered 1.5x the plain rate; rows stored within the window.
sql "TRUNCATE TABLE $table"
rate=$(awk -v p="$plain" 'BEGIN { printf "%d", p * 1.5 }')
start_ns=$(date +%s%N)
sent=$("$sender" send "$port" "$rate" "$step_seconds" saturate)
in_window=$(rows)
elapsed=$(awk -v a="$start_ns" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
drained_rows >/dev/null
awk -v n="$in_window" -v t="$elapsed" -v p="$plain" -v s="$sent" 'BEGIN {
    printf "saturated (offered %d in %.1f s): stored %.0f rows/s during the window = %.2f x plain loop\n", s, t, n / t, n / t / p }'
echo

# Flood: one unpaced sender for FLOOD_SECONDS, memory sampled every 0.25 s.
sql "TRUNCATE TABLE $table"
drops_before=$(grep -c "Datagramas UDP descartados" "$work/service.err" || true)
rss_base=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")
(
    while kill -0 "$svc" 2>/dev/null; do
        awk '/^VmRSS/ {print $2}' "/proc/$svc/status"
        sleep 0.25
    done
) >"$work/rss.samples" &
sampler=$!
"$sender" http "$port" $((flood_seconds * 2 - 1)) 500 flood >"$work/http.samples" &
http_sampler=$!
sent=$("$sender" flood "$port" "$flood_seconds" flood)
wait "$http_sampler"
final=$(drained_rows)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
rss_max=$(sort -n "$work/rss.samples" | tail -1)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$svc/status")
dropped=$({ grep "Datagramas UDP descartados" "$work/service.err" || true; } | tail -n +$((drops_before + 1)) |
    awk -F': ' '{ s += $NF } END { print s + 0 }')
read -r http_p50 http_p99 http_ok <"$work/http.samples"
http_stored=$(sql "SELECT COUNT(*) FROM $table WHERE ident LIKE 'http-flood-%'")
final=$((final - http_stored))
echo "flood: ${flood_seconds} s, sent $sent ($((sent / flood_seconds))/s), stored $final, dropped by the service $dropped," \
    "lost elsewhere (kernel queue) $((sent - final - dropped))"
echo "HTTP during the flood: one-record request every 0.5 s, latency p50 $http_p50 ms, p99 $http_p99 ms;" \
    "$http_ok answered 200, $((http_ok - http_stored)) of them missing from the table"
echo "memory: VmRSS before $((rss_base / 1024)) MiB, peak during flood $((rss_max / 1024)) MiB, VmHWM $((hwm / 1024)) MiB" \
    "(backlog bound 256 MiB)"
echo "stdout file: $(du -h "$work/service.out" | cut -f1)"
echo

# Recovery: the database killed, datagrams sent for 5 s, the database back on
# its port; every datagram must end up stored exactly once.
sql "TRUNCATE TABLE $table"
db_pid=$(cat "$work/db/mysqld.pid")
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")
kill -KILL "$db_pid"
for _ in $(seq 1 100); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
sent=$("$sender" send "$port" "$outage_rate" 5 outage)
sleep 0.5
rss_waiting=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")
SANDBOX_PORT=$DB_PORT "$root/scripts/mariadb-sandbox" start "$work/db" >/dev/null
back_ns=$(date +%s%N)
# Only this phase's rows count: an earlier phase's backlog may still drain.
outage_rows() { sql "SELECT COUNT(*) FROM $table WHERE JSON_VALUE(json_data, '$.mark') = 'outage'"; }
stored=0
for _ in $(seq 1 1200); do
    stored=$(outage_rows)
    [ "$stored" -ge "$sent" ] && break
    sleep 0.1
done
empty_ns=$(date +%s%N)
distinct=$(sql "SELECT COUNT(DISTINCT JSON_VALUE(json_data, '$.seq')) FROM $table
    WHERE JSON_VALUE(json_data, '$.mark') = 'outage'")
summaries=$(grep -c "registros UDP en espera" "$work/service.err" || true)
echo "recovery: database killed, $sent datagrams sent in 5 s ($outage_rate/s), database back on its port;" \
    "stored $stored ($distinct distinct), backlog empty $(awk -v a="$back_ns" -v b="$empty_ns" \
    'BEGIN { printf "%.2f", (b - a) / 1e9 }') s after the database was back"
# Earlier phases grew the heap, so the waiting datagrams mostly reuse it:
# this is no per-datagram figure (measure that on a fresh service).
echo "memory: VmRSS $((rss_before / 1024)) MiB before the outage, $((rss_waiting / 1024)) MiB with them waiting;" \
    "waiting-summary lines so far: $summaries"
echo

# Drain: the database killed, an unpaced flood until the backlog is full,
# the database back on its port and SIGTERM at once. The datagrams kept in
# the backlog at that moment must all be stored before the exit.
metric() { curl -s "http://127.0.0.1:$admin_port/metrics" | awk -v m="telematics_receiver_$1" '$1 == m { print $2 }'; }
sql "TRUNCATE TABLE $table"
received0=$(metric udp_datagrams_received_total)
dropped0=$(metric udp_datagrams_dropped_total)
db_pid=$(cat "$work/db/mysqld.pid")
kill -KILL "$db_pid"
for _ in $(seq 1 100); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
sent=$("$sender" flood "$port" "$flood_seconds" drain)
sleep 0.5
backlog=$(metric udp_backlog_bytes)
kept=$(( $(metric udp_datagrams_received_total) - received0 - ($(metric udp_datagrams_dropped_total) - dropped0) ))
SANDBOX_PORT=$DB_PORT "$root/scripts/mariadb-sandbox" start "$work/db" >/dev/null
start_ns=$(date +%s%N)
kill -TERM "$svc"
status=0
wait "$svc" || status=$?
end_ns=$(date +%s%N)
svc=""
drained=$(sql "SELECT COUNT(*) FROM $table WHERE JSON_VALUE(json_data, '$.mark') = 'drain'")
echo "drain: $sent datagrams flooded with the database down; backlog $(awk -v b="${backlog:-0}" 'BEGIN { printf "%.0f", b / 1048576 }') MiB" \
    "($kept datagrams kept) at SIGTERM, sent as the database came back; exit status $status after" \
    "$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.2f", (b - a) / 1e9 }') s; stored $drained of the $kept"
grep "Apagado:" "$work/service.err" | sed 's/^/  /'
