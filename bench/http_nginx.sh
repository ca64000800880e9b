#!/usr/bin/env bash
# An nginx that answers every request with a fixed 200 and a JSON body of the
# real service's size, on a free loopback port: the yardstick for the HTTP
# server's throughput. Everything lives in DIR; it is stopped by its PID.
#
#   bench/http_nginx.sh start DIR [WORKERS=2] [CERT KEY]
#                                               writes DIR/nginx.conf, starts nginx, prints its URL
#                                               (with CERT and KEY: HTTPS, TLS 1.2 and 1.3)
#   bench/http_nginx.sh stop DIR                stops the nginx started in DIR
set -euo pipefail

cmd=${1:?usage: http_nginx.sh start|stop DIR [WORKERS]}
dir=${2:?usage: http_nginx.sh start|stop DIR [WORKERS]}
workers=${3:-2}
cert=${4:-}
key=${5:-}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

case "$cmd" in
start)
    mkdir -p "$dir/tmp"
    dir=$(cd "$dir" && pwd)
    port=$(free_port)
    scheme=http listen="127.0.0.1:$port" tls=""
    if [ -n "$cert" ]; then
        scheme=https listen="127.0.0.1:$port ssl"
        tls="ssl_certificate $cert; ssl_certificate_key $key; ssl_protocols TLSv1.2 TLSv1.3;"
    fi
    body='{"message":"Datos de Flespi recibidos y guardados correctamente","records_processed":0,"status":"success","table":"flespi_8191"}'
    cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; }
http {
    access_log off;
    keepalive_timeout 60s;
    keepalive_requests 100000000;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server {
        listen $listen;
        $tls
        location / {
            default_type application/json;
            return 200 '$body\n';
        }
    }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
    echo $! >"$dir/master.pid"
    for _ in $(seq 50); do
        if curl -sk -o /dev/null "$scheme://127.0.0.1:$port/"; then
            echo "$scheme://127.0.0.1:$port/"
            exit 0
        fi
        sleep 0.1
    done
    echo "nginx did not start; see $dir/error.log" >&2
    exit 1
    ;;
stop)
    if [ -f "$dir/master.pid" ]; then
        pid=$(cat "$dir/master.pid")
        if kill -0 "$pid" 2>/dev/null; then
            kill -QUIT "$pid" 2>/dev/null || true
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -KILL "$pid" 2>/dev/null || true
        fi
        rm -f "$dir/master.pid"
    fi
    ;;
*)
    echo "usage: http_nginx.sh start|stop DIR [WORKERS]" >&2
    exit 2
    ;;
esac
