#!/usr/bin/env bash
# Side by side on this machine: wrk keep-alive load (POST `[]`, 100
# connections) against the given service URL and against an nginx answering a
# fixed 200, alternating ROUNDS times; prints each run, the medians and the
# service's share of nginx's rate. The service must already be running.
#
#   bench/http_compare.sh SERVICE_URL [SECONDS=10] [ROUNDS=3]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
url=${1:?usage: http_compare.sh SERVICE_URL [SECONDS] [ROUNDS]}
seconds=${2:-10}
rounds=${3:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/http-compare.XXXXXX")
cleanup() {
    "$here/http_nginx.sh" stop "$work/nginx" || true
    rm -rf "$work"
}
trap cleanup EXIT

nginx_url=$("$here/http_nginx.sh" start "$work/nginx")
svc=(); ngx=()
for r in $(seq "$rounds"); do
    s=$("$here/http_wrk.sh" "$url" "$seconds" | awk '/^requests\/s/ {print $2}')
    n=$("$here/http_wrk.sh" "$nginx_url" "$seconds" | awk '/^requests\/s/ {print $2}')
    echo "round $r: service $s req/s, nginx $n req/s"
    svc+=("$s"); ngx+=("$n")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ms=$(median "${svc[@]}"); mn=$(median "${ngx[@]}")
echo "median: service $ms req/s, nginx $mn req/s"
awk -v s="$ms" -v n="$mn" 'BEGIN {printf "service/nginx: %.1f%%\n", (n > 0 ? 100 * s / n : 0)}'
