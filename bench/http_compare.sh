#!/usr/bin/env bash
# Side by side on this machine: wrk keep-alive load (POST `[]`, 100
# connections) against the given service URL and against an nginx answering a
# fixed 200, alternating ROUNDS times; prints each run, the medians and the
# service's share of nginx's rate. With the service's PID it also prints the
# CPU time each side spends per request (user + system, all of nginx's
# workers), which a shared, noisy machine disturbs far less than the rate.
# The service must already be running; nginx is started and stopped here.
#
#   bench/http_compare.sh SERVICE_URL [SECONDS=10] [ROUNDS=3] [SERVICE_PID]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
url=${1:?usage: http_compare.sh SERVICE_URL [SECONDS] [ROUNDS] [SERVICE_PID]}
seconds=${2:-10}
rounds=${3:-3}
svc_pid=${4:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/http-compare.XXXXXX")
cleanup() {
    "$here/http_nginx.sh" stop "$work/nginx" || true
    rm -rf "$work"
}
trap cleanup EXIT

# utime + stime of the given processes, in clock ticks.
cpu_ticks() {
    local total=0 pid f
    for pid in "$@"; do
        read -r -a f <"/proc/$pid/stat"
        total=$((total + f[13] + f[14]))
    done
    echo "$total"
}

# Runs wrk against $1 while measuring the CPU of the processes in $2...;
# prints "RATE MICROSECONDS_PER_REQUEST" (the second is 0 without processes).
measure() {
    local target=$1; shift
    local before after rate
    before=$([ $# -gt 0 ] && cpu_ticks "$@" || echo 0)
    rate=$("$here/http_wrk.sh" "$target" "$seconds" | awk '/^requests\/s/ {print $2}')
    after=$([ $# -gt 0 ] && cpu_ticks "$@" || echo 0)
    awk -v r="$rate" -v t=$((after - before)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%s %.2f\n", r, (r > 0 ? t * 1e6 / hz / (r * s) : 0)}'
}

nginx_url=$("$here/http_nginx.sh" start "$work/nginx")
nginx_workers=$(pgrep -P "$(cat "$work/nginx/master.pid")" | tr '\n' ' ')
svc=(); ngx=(); svc_cpu=(); ngx_cpu=()
for r in $(seq "$rounds"); do
    read -r s sc < <(measure "$url" ${svc_pid:+"$svc_pid"})
    # shellcheck disable=SC2086
    read -r n nc < <(measure "$nginx_url" $nginx_workers)
    if [ -n "$svc_pid" ]; then
        echo "round $r: service $s req/s ($sc us CPU/req), nginx $n req/s ($nc us CPU/req)"
    else
        echo "round $r: service $s req/s, nginx $n req/s"
    fi
    svc+=("$s"); ngx+=("$n"); svc_cpu+=("$sc"); ngx_cpu+=("$nc")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ms=$(median "${svc[@]}"); mn=$(median "${ngx[@]}")
echo "median: service $ms req/s, nginx $mn req/s"
awk -v s="$ms" -v n="$mn" 'BEGIN {printf "service/nginx rate: %.1f%%\n", (n > 0 ? 100 * s / n : 0)}'
if [ -n "$svc_pid" ]; then
    mc=$(median "${svc_cpu[@]}"); nc=$(median "${ngx_cpu[@]}")
    echo "median CPU per request: service $mc us, nginx $nc us"
    awk -v s="$mc" -v n="$nc" 'BEGIN {printf "nginx/service CPU efficiency: %.1f%%\n", (s > 0 ? 100 * n / s : 0)}'
fi
