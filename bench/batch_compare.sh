#!/usr/bin/env bash
# Two builds of the service side by side on one database, in one run: one
# sender posting 1000-record batches one at a time, 64 connections posting
# one record each, the CPU per stored row of the service and the server,
# and the resident memory of the idle service after that load; then the
# plain Connector/C batch loop as the ceiling. Loopback only.
#
#   bench/batch_compare.sh BEFORE_BINARY AFTER_BINARY STORAGE_BENCH [SECONDS=10]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and DB_SERVER_PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=${1:?usage: batch_compare.sh BEFORE AFTER STORAGE_BENCH [SECONDS]}
after=${2:?}
storage_bench=${3:?}
seconds=${4:-10}
svc=""
trap '[ -n "$svc" ] && kill -TERM "$svc" 2>/dev/null || true' EXIT

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

run() {  # name binary
    local port workdir
    # A port nobody listens on yet: others run services on this machine too.
    while :; do
        port=$(( 30000 + RANDOM % 20000 ))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    workdir=$(mktemp -d /tmp/tr-bench-svc-XXXXXX)
    (cd "$workdir" && SERVER_PORT=$port exec "$2" >/dev/null 2>"$workdir/err") &
    svc=$!
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    kill -0 "$svc" 2>/dev/null || { cat "$workdir/err" >&2; exit 1; }
    local start_rss; start_rss=$(rss_kib "$svc")
    echo "-- $1: 1000-record batches, one sender"
    "$here/http_rows.sh" "$port" "$seconds" 1 "$svc" "$DB_SERVER_PID" http_batch.lua
    echo "-- $1: one-record requests, 64 connections"
    "$here/http_rows.sh" "$port" "$seconds" 64 "$svc" "$DB_SERVER_PID"
    sleep 3
    local idle_rss; idle_rss=$(rss_kib "$svc")
    echo "-- $1: resident memory at start $((start_rss / 1024)) MiB, idle after the load $((idle_rss / 1024)) MiB"
    kill -TERM "$svc"; wait "$svc" 2>/dev/null || true; svc=""
    rm -rf "$workdir"
}

run before "$before"
run after "$after"
plain=$("$storage_bench" --plain-batch 1000 "$seconds")
echo "-- plain Connector/C loop: 1000-record batches, one connection: $plain rows/s"
