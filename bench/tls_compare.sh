#!/usr/bin/env bash
# HTTPS figures, side by side in one run on loopback: the service with TLS
# against nginx with the same certificate and TLS versions (POST `[]` over
# 100 keep-alive connections; new connections with `Connection: close`;
# resident memory per idle TLS connection), one-record requests stored over
# HTTPS against plain HTTP, and the token check's cost (plain HTTP `[]`
# with and without AUTH_TOKENS). Rates alternate between the two sides for
# ROUNDS rounds; medians are printed with the CPU time per request.
#
#   bench/tls_compare.sh SERVICE_BINARY [SECONDS=10] [ROUNDS=3]
# Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME (a running database).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:?usage: tls_compare.sh SERVICE_BINARY [SECONDS] [ROUNDS]}")
seconds=${2:-10}
rounds=${3:-3}
idle=${IDLE_CONNECTIONS:-2000}
token=bench-token-0123456789abcdef

work=$(mktemp -d "${TMPDIR:-/tmp}/tls-compare.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    "$here/http_nginx.sh" stop "$work/nginx" || true
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
    -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# start_service NAME SCHEME [VAR=VALUE...]: sets port_NAME and pid_NAME.
start_service() {
    local name=$1 scheme=$2; shift 2
    local port; port=$(free_port)
    mkdir -p "$work/$name"
    (cd "$work/$name" && exec env SERVER_PORT="$port" UDP_ENABLED=false "$@" "$bin" >out 2>err) &
    local pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do curl -sk -o /dev/null -X POST -d '[]' -H "Authorization: Bearer $token" \
        "$scheme://127.0.0.1:$port/" && break; sleep 0.1; done
    printf -v "port_$name" '%s' "$port"
    printf -v "pid_$name" '%s' "$pid"
}

cpu_ticks() {
    local total=0 pid f
    for pid in "$@"; do read -r -a f <"/proc/$pid/stat"; total=$((total + f[13] + f[14])); done
    echo "$total"
}

# rate URL "PIDS" [wrk args...]: prints "REQUESTS_PER_S CPU_US_PER_REQUEST".
rate() {
    local url=$1 measured=$2; shift 2
    local before after out rps
    # shellcheck disable=SC2086
    before=$(cpu_ticks $measured)
    out=$(wrk -t2 -c100 -d"${seconds}s" --timeout 5s "$@" "$url")
    # shellcheck disable=SC2086
    after=$(cpu_ticks $measured)
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    awk -v r="${rps:-0}" -v t=$((after - before)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%s %.1f\n", r, (r > 0 ? t * 1e6 / hz / (r * s) : 0)}'
}

rows_count() {
    MYSQL_PWD="$DB_PASSWORD" mariadb --no-defaults -h "$DB_HOST" -P "$DB_PORT" -u "$DB_USER" "$DB_NAME" \
        -N -e "SELECT COUNT(*) FROM flespi_$1"
}
# rows SCHEME PORT PID: one-record requests over 64 connections; prints
# "ROWS_PER_S SERVICE_CPU_US_PER_ROW".
rows() {
    local before after t0 t1
    before=$(rows_count "$2"); t0=$(cpu_ticks "$3")
    wrk -t1 -c64 -d"${seconds}s" --timeout 20s -s "$here/http_rows.lua" "$1://127.0.0.1:$2/" >/dev/null
    after=$(rows_count "$2"); t1=$(cpu_ticks "$3")
    awk -v r=$((after - before)) -v t=$((t1 - t0)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%d %.0f\n", r / s, (r > 0 ? t * 1e6 / hz / r : 0)}'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# compare TITLE URL_A "PIDS_A" URL_B "PIDS_B" [wrk args...]: alternating rounds.
compare() {
    local title=$1 ua=$2 pa=$3 ub=$4 pb=$5; shift 5
    local ra=() rb=() ca=() cb=() rr=() a ac b bc
    for r in $(seq "$rounds"); do
        read -r a ac < <(rate "$ua" "$pa" "$@")
        read -r b bc < <(rate "$ub" "$pb" "$@")
        echo "  round $r: $a req/s ($ac us CPU/req) vs $b req/s ($bc us CPU/req)"
        ra+=("$a"); rb+=("$b"); ca+=("$ac"); cb+=("$bc"); rr+=("$(ratio "$a" "$b")")
    done
    a=$(median "${ra[@]}"); b=$(median "${rb[@]}"); ac=$(median "${ca[@]}"); bc=$(median "${cb[@]}")
    # The machine's speed drifts between rounds; a ratio taken within one
    # round drifts far less than the medians of each side's rates.
    echo "$title: $a vs $b req/s = $(ratio "$a" "$b")x (median of the rounds' ratios $(median "${rr[@]}")x); CPU/req $ac vs $bc us"
}

start_service tls https TLS_CERT_FILE="$work/cert.pem" TLS_KEY_FILE="$work/key.pem"
start_service plain http
start_service token http AUTH_TOKENS="$token"
nginx_url=$("$here/http_nginx.sh" start "$work/nginx" 2 "$work/cert.pem" "$work/key.pem")
nginx_master=$(cat "$work/nginx/master.pid")
nginx_pids="$nginx_master $(pgrep -P "$nginx_master" | tr '\n' ' ')"
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')

post=(-s "$here/http_post.lua")
echo "== HTTPS keep-alive, POST [] over 100 connections: service vs nginx (same certificate, TLS 1.2/1.3)"
compare "keep-alive []" "https://127.0.0.1:$port_tls/" "$pid_tls" "$nginx_url" "$nginx_workers" "${post[@]}"
echo "== New TLS connections (one request each, Connection: close): service vs nginx"
compare "new TLS connections" "https://127.0.0.1:$port_tls/" "$pid_tls" "$nginx_url" "$nginx_workers" \
    "${post[@]}" -H "Connection: close"
echo "== Resident memory per idle TLS connection ($idle connections)"
read -r sb sa sp < <("$here/tls_idle.py" "$port_tls" "$idle" "$pid_tls")
# shellcheck disable=SC2086
read -r nb na np < <("$here/tls_idle.py" "$(sed 's|.*:\([0-9]*\)/|\1|' <<<"$nginx_url")" "$idle" $nginx_pids)
echo "service $sb -> $sa KiB ($sp bytes/connection), nginx $nb -> $na KiB ($np bytes/connection): $(ratio "$sp" "$np")x"
echo "== One-record requests stored, 64 connections: HTTPS vs plain HTTP"
rt=(); rp=(); ct=(); cp=(); rr=()
for r in $(seq "$rounds"); do
    read -r t tc < <(rows https "$port_tls" "$pid_tls")
    read -r p pc < <(rows http "$port_plain" "$pid_plain")
    echo "  round $r: HTTPS $t rows/s ($tc us service CPU/row), HTTP $p rows/s ($pc us service CPU/row)"
    rt+=("$t"); rp+=("$p"); ct+=("$tc"); cp+=("$pc"); rr+=("$(ratio "$t" "$p")")
done
t=$(median "${rt[@]}"); p=$(median "${rp[@]}")
echo "one-record rows/s: HTTPS $t vs HTTP $p = $(ratio "$t" "$p")x (median of the rounds' ratios $(median "${rr[@]}")x);" \
    "service CPU/row $(median "${ct[@]}") vs $(median "${cp[@]}") us"
echo "== Token check: plain HTTP POST [] keep-alive with AUTH_TOKENS vs without"
compare "token check" "http://127.0.0.1:$port_token/" "$pid_token" "http://127.0.0.1:$port_plain/" "$pid_plain" \
    "${post[@]}" -H "Authorization: Bearer $token"
