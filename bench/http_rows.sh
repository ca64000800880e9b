#!/usr/bin/env bash
# Rows per second stored through HTTP: wrk posts one-record requests over 64
# keep-alive connections to a running service for SECONDS; the rows that
# landed in its table are counted with the mariadb client. Loopback only.
#
#   bench/http_rows.sh PORT [SECONDS=10] [CONNECTIONS=64]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME of the service's database.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${1:?usage: http_rows.sh PORT [SECONDS] [CONNECTIONS]}
seconds=${2:-10}
connections=${3:-64}
table="flespi_$port"

count() {
    MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" "$DB_NAME" \
        -N -e "SELECT COUNT(*) FROM $table"
}
before=$(count)
wrk -t1 -c"$connections" -d"${seconds}s" --timeout 20s -s "$here/http_rows.lua" "http://127.0.0.1:$port/" >/dev/null
after=$(count)
echo "http rows/s $(( (after - before) / seconds ))"
