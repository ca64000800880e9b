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

scrape() {  # scrapes /metrics every second until killed
    while :; do
        curl -s -o /dev/null "http://127.0.0.1:$admin_port/metrics" || true
        sleep 1
    done
}

off=(); on=()
for _ in $(seq 1 "$rounds"); do
    off+=("$("$here/http_rows.sh" "$off_port" "$seconds" 64 "$off_pid" | sed -n 's/^http rows\/s //p')")
    scrape & scraper=$!
    on+=("$("$here/http_rows.sh" "$on_port" "$seconds" 64 "$on_pid" | sed -n 's/^http rows\/s //p')")
    kill "$scraper"; wait "$scraper" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
m_off=$(median "${off[@]}"); m_on=$(median "${on[@]}")
echo "admin off rows/s: ${off[*]} (median $m_off)"
echo "admin on  rows/s: ${on[*]} (median $m_on)"
awk -v a="$m_off" -v b="$m_on" 'BEGIN { if (a > 0) printf "on/off ratio %.3f\n", b / a }'
