#!/usr/bin/env bash
# Keep-alive load on one loopback URL with wrk: POST of `[]`, 100 connections,
# 10 s by default. Prints wrk's report; the last line is "requests/s N".
#
#   bench/http_wrk.sh URL [SECONDS=10] [CONNECTIONS=100] [THREADS=2]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
url=${1:?usage: http_wrk.sh URL [SECONDS] [CONNECTIONS] [THREADS]}
seconds=${2:-10}
connections=${3:-100}
threads=${4:-2}

case "$url" in
    http://127.0.0.1:*|http://localhost:*|http://\[::1\]:*) ;;
    *) echo "http_wrk.sh: loopback URLs only: $url" >&2; exit 2 ;;
esac

out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s -s "$here/http_post.lua" "$url")
echo "$out"
rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
echo "requests/s ${rps:-0}"
