#!/usr/bin/env bash
# Rows per second stored through HTTP: wrk posts one-record requests over 64
# keep-alive connections (or SCRIPT's requests, e.g. http_batch.lua's
# 1000-record batches over one connection) to a running service for SECONDS; the rows that
# landed in its table are counted with the mariadb client. Loopback only.
# Given the service's and the server's PIDs, it also prints the CPU time
# per stored row of the service, of wrk and of the server: on a small
# machine the three share the cores, and their sum bounds the rate.
#
#   bench/http_rows.sh PORT [SECONDS=10] [CONNECTIONS=64] [SERVICE_PID] [SERVER_PID] [SCRIPT=http_rows.lua]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME of the service's database.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${1:?usage: http_rows.sh PORT [SECONDS] [CONNECTIONS] [SERVICE_PID] [SERVER_PID]}
seconds=${2:-10}
connections=${3:-64}
service_pid=${4:-}
server_pid=${5:-}
script=${6:-http_rows.lua}
table="flespi_$port"

count() {
    MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" "$DB_NAME" \
        -N -e "SELECT COUNT(*) FROM $table"
}
# User + system CPU of a process so far, in clock ticks; 0 when not given.
ticks() {
    if [ -n "$1" ] && [ -r "/proc/$1/stat" ]; then awk '{print $14 + $15}' "/proc/$1/stat"; else echo 0; fi
}

before=$(count)
s0=$(ticks "$service_pid"); d0=$(ticks "$server_pid")
timing=$(mktemp)
TIMEFORMAT='%U %S'
{ time wrk -t1 -c"$connections" -d"${seconds}s" --timeout 20s -s "$here/$script" \
    "http://127.0.0.1:$port/" >/dev/null; } 2>"$timing"
s1=$(ticks "$service_pid"); d1=$(ticks "$server_pid")
after=$(count)
rows=$((after - before))
echo "http rows/s $((rows / seconds))"
if [ "$rows" -gt 0 ]; then
    hz=$(getconf CLK_TCK)
    read -r wu ws <"$timing"
    awk -v r="$rows" -v hz="$hz" -v s="$((s1 - s0))" -v d="$((d1 - d0))" -v wu="$wu" -v ws="$ws" \
        -v sp="$service_pid" -v dp="$server_pid" 'BEGIN {
            line = sprintf("CPU per row: wrk %.0f us", (wu + ws) * 1e6 / r)
            if (sp != "") line = line sprintf(", service %.0f us", s / hz * 1e6 / r)
            if (dp != "") line = line sprintf(", server %.0f us", d / hz * 1e6 / r)
            print line
        }'
fi
rm -f "$timing"
