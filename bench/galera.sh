#!/usr/bin/env bash
# Figures for one service instance in front of a three-node Galera cluster
# (one writer through HAProxy) against the same service on one plain node,
# side by side in one run, on private sandboxes with the same server settings
# (InnoDB, a log flush per commit, no binary log):
#   1. rows/s for batches of 10 and of 1000 records (wrk, CONNECTIONS senders);
#   2. failover: CONNECTIONS senders post 10-record batches and resend a batch
#      until it gets a 200, as the platform does; the writer is SIGKILLed;
#      longest time without a 200 after the kill, 503s, duplicated and lost rows.
# Loopback only; everything it starts is stopped on exit.
#
#   bench/galera.sh BUILD_DIR [SECONDS=10] [CONNECTIONS=16]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:?usage: galera.sh BUILD_DIR [SECONDS] [CONNECTIONS]}" && pwd)
seconds=${2:-10}
connections=${3:-16}

work=$(mktemp -d /tmp/tr-bench-galera-XXXXXX)
chmod 711 "$work"  # the cluster's nodes run as the mysql account when started by root
plain="$work/plain"
cluster="$work/cluster"
svc=""
senders=()
cleanup() {
    local p
    for p in "${senders[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "$svc" ] && kill -TERM "$svc" 2>/dev/null || true
    "$root/scripts/galera-sandbox" stop "$cluster" >/dev/null 2>&1 || true
    "$root/scripts/mariadb-sandbox" stop "$plain" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/mariadb-sandbox" start "$plain" >/dev/null
"$root/scripts/galera-sandbox" start "$cluster" >/dev/null

# sql SANDBOX-ENV STATEMENT: runs it with causal reads on the given target.
sql() {
    (eval "$1"
     MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" "$DB_NAME" -N \
         -e "SET SESSION wsrep_sync_wait = IF(@@wsrep_on, 1, 0); $2")
}

start_service() {  # sandbox env lines; sets svc and port
    port=$(( 30000 + RANDOM % 2000 ))
    local dir="$work/svc-$port"
    mkdir -p "$dir"
    (eval "$1"; cd "$dir" && SERVER_PORT=$port exec "$build/telematics-receiver" >"$dir/out" 2>"$dir/err") &
    svc=$!
    local i
    for i in $(seq 1 100); do grep -q tarvelo "$dir/out" 2>/dev/null && return 0; sleep 0.1; done
    cat "$dir/err" >&2
    echo "service did not start" >&2
    exit 1
}
stop_service() { kill -TERM "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; svc=""; }

count() { sql "$1" "SELECT COUNT(*) FROM flespi_$port"; }
# Waits until requests still running when wrk stopped have finished storing.
settle() {
    local last now
    last=$(count "$1")
    while sleep 1; now=$(count "$1"); [ "$now" != "$last" ]; do last=$now; done
}

plain_env=$("$root/scripts/mariadb-sandbox" env "$plain")
cluster_env=$("$root/scripts/galera-sandbox" env "$cluster")

declare -A rate
for target in plain cluster; do
    if [ "$target" = plain ]; then env_lines=$plain_env; else env_lines=$cluster_env; fi
    start_service "$env_lines"
    for batch in 10 1000; do
        before=$(count "$env_lines")
        wrk -t1 -c"$connections" -d"${seconds}s" --timeout 60s -s "$here/http_batch.lua" \
            "http://127.0.0.1:$port/" -- "$batch" >/dev/null
        after=$(count "$env_lines")
        rate[$target,$batch]=$(( (after - before) / seconds ))
        settle "$env_lines"
    done
    stop_service
done
echo "rows/s through one instance, $connections senders, ${seconds}s each"
printf '%-8s %12s %12s %8s\n' batch plain cluster ratio
for batch in 10 1000; do
    printf '%-8s %12s %12s %8s\n' "$batch" "${rate[plain,$batch]}" "${rate[cluster,$batch]}" \
        "$(awk -v c="${rate[cluster,$batch]}" -v p="${rate[plain,$batch]}" 'BEGIN { printf "%.2f", p ? c / p : 0 }')"
done

# Failover under the platform's pattern.
start_service "$cluster_env"
stopfile="$work/stop"
giveup="$work/giveup"
sender() {  # id
    local id=$1 b=0 r body code sep
    while [ ! -e "$stopfile" ]; do
        body="[" sep=""
        for r in $(seq 0 9); do
            body+="$sep{\"ident\":\"fo-$id-$b-$r\",\"seq\":$b,\"speed\":42}"
            sep=","
        done
        body+="]"
        while :; do
            code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' \
                --data-binary "$body" "http://127.0.0.1:$port/" || true)
            echo "$(date +%s.%N) $code" >>"$work/replies.$id"
            if [ "$code" = 200 ]; then
                for r in $(seq 0 9); do echo "fo-$id-$b-$r"; done >>"$work/acked.$id"
                break
            fi
            if [ -e "$giveup" ] && [ "$(date +%s)" -ge "$(cat "$giveup")" ]; then
                echo "$b" >>"$work/abandoned.$id"
                return
            fi
            sleep 0.2
        done
        b=$((b + 1))
    done
}
for i in $(seq 1 "$connections"); do sender "$i" & senders+=($!); done
sleep 5
writer_port=$(sql "$cluster_env" "SELECT @@port")
writer_pid=""
for n in 1 2 3; do
    [ "$(eval "$cluster_env"; eval "echo \$DB_NODE${n}_PORT")" = "$writer_port" ] && \
        writer_pid=$(eval "$cluster_env"; eval "cat \$DB_NODE${n}_PID_FILE")
done
killed_at=$(date +%s.%N)
kill -KILL "$writer_pid"
sleep 20
stopped_at=$(date +%s.%N)
echo $(( $(date +%s) + 30 )) >"$giveup"  # senders resend their last batch for at most 30 s more
touch "$stopfile"
for p in "${senders[@]}"; do wait "$p" || true; done
senders=()
sort -u "$work"/acked.* >"$work/acked"
sql "$cluster_env" "SELECT DISTINCT ident FROM flespi_$port" | sort >"$work/stored"
cat "$work"/replies.* | sort -n >"$work/replies"
gap=$(awk -v k="$killed_at" -v e="$stopped_at" '
    $2 == 200 && $1 >= k && $1 <= e { if ($1 - last > g) g = $1 - last; last = $1 }
    BEGIN { last = k; g = 0 }
    END { if (e - last > g) g = e - last; printf "%.1f", g }' "$work/replies")
echo "failover: writer (port $writer_port) SIGKILLed under $connections senders of 10-record batches"
echo "  longest time without a 200 after the kill: ${gap} s"
echo "  replies: 200=$(grep -c ' 200$' "$work/replies" || true)" \
    "503=$(grep -c ' 503$' "$work/replies" || true)" \
    "none=$(grep -c ' 000$' "$work/replies" || true)" \
    "abandoned batches=$(cat "$work"/abandoned.* 2>/dev/null | wc -l)"
echo "  duplicated rows: $(sql "$cluster_env" "SELECT COALESCE(SUM(n - 1), 0) FROM
    (SELECT COUNT(*) AS n FROM flespi_$port GROUP BY ident HAVING n > 1) d")"
echo "  acknowledged rows lost: $(comm -23 "$work/acked" "$work/stored" | wc -l) of $(wc -l <"$work/acked")"
stop_service
