#!/usr/bin/env bash
# Intake rows/s with the admin listener off and on, side by side in one run:
# two services on the same database, one with ADMIN_PORT set and scraped
# every second during its runs; bench/http_rows.sh drives them in turn,
# ROUNDS times, and the medians and their ratio are printed. Loopback only.
#
#   bench/admin_overhead.sh BINARY [SECONDS=10] [ROUNDS=3]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(readlink -f "${1:?usage: admin_overhead.sh BINARY [SECONDS] [ROUNDS]}")
seconds=${2:-10}
rounds=${3:-3}

pids=()
work=$(mktemp -d /tmp/tr-admin-bench-XXXXXX)
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

start() {  # start NAME PORT [ADMIN_PORT]
    mkdir -p "$work/$1"
    (cd "$work/$1" && SERVER_PORT=$2 ADMIN_PORT=${3:-} exec "$binary" >/dev/null 2>"$work/$1/err") &
    pids+=($!)
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "service $1 did not start" >&2; cat "$work/$1/err" >&2; exit 1
}
base=$(( 30000 + RANDOM % 20000 ))
off_port=$base; on_port=$((base + 1)); admin_port=$((base + 2))
start off "$off_port"; off_pid=${pids[-1]}
start on "$on_port" "$admin_port"; on_pid=${pids[-1]}

# Scrapes /metrics every second until killed, with shell built-ins only: a
# curl started every second would cost this small machine more CPU than the
# scrape costs the service (a remote Prometheus costs it nothing).
scrape() {
    local line
    while :; do
        if exec 3<>"/dev/tcp/127.0.0.1/$admin_port"; then
            printf 'GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' >&3
            while IFS= read -r -u 3 line; do :; done
            exec 3<&-
        fi
        sleep 1
    done
}

# Each run gives rows/s and the service's CPU time per stored row: on this
# shared machine the second is the steadier sign of what the counters cost.
off=(); on=(); off_cpu=(); on_cpu=()
run() {  # port pid -> "rows cpu_us"
    "$here/http_rows.sh" "$1" "$seconds" 64 "$2" |
        awk '/^http rows\/s/ {r = $3} /service/ {match($0, /service [0-9]+/); c = substr($0, RSTART + 8, RLENGTH - 8)} END {print r, c}'
}
run_off() {
    local r c
    read -r r c < <(run "$off_port" "$off_pid")
    off+=("$r"); off_cpu+=("$c")
}
run_on() {
    local r c
    scrape & scraper=$!
    read -r r c < <(run "$on_port" "$on_pid")
    on+=("$r"); on_cpu+=("$c")
    kill "$scraper"; wait "$scraper" 2>/dev/null || true
}
# The server slows as its tables grow: every other round runs the two in
# the other order, so that neither always comes second.
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then run_off; run_on; else run_on; run_off; fi
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
m_off=$(median "${off[@]}"); m_on=$(median "${on[@]}")
c_off=$(median "${off_cpu[@]}"); c_on=$(median "${on_cpu[@]}")
echo "admin off rows/s: ${off[*]} (median $m_off); service CPU per row, us: ${off_cpu[*]} (median $c_off)"
echo "admin on  rows/s: ${on[*]} (median $m_on); service CPU per row, us: ${on_cpu[*]} (median $c_on)"
awk -v a="$m_off" -v b="$m_on" -v ca="$c_off" -v cb="$c_on" 'BEGIN {
    if (a > 0) printf "on/off ratio: rows/s %.3f, service CPU per row %.3f\n", b / a, (ca > 0 ? cb / ca : 0) }'
