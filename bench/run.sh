#!/usr/bin/env bash
# The benchmark behind `make bench`: starts the Release binary and, for comparison,
# Debian's nginx on loopback ports, drives both with the same wrk load and prints
# throughput, latency, CPU and memory and the cost of the admin operations side by
# side; then, against the Divera simulator beside the binary, a burst of real
# deliveries and a smaller load of them, a flood of logins, a flood of huge unfinished
# request heads (the loads with /healthz probed beside them), and the allocations of
# one dry-run delivery (under heaptrack). It measures and prints; it fails only when it
# cannot run at all. Everything it starts is stopped on the way out.
#
#   bench/run.sh [BINARY]   (default ./build/kestrune)
#   BENCH_DURATION=3s BENCH_THREADS=4 BENCH_CONNECTIONS=64 BENCH_IDLE=10000 tune the load;
#   BENCH_BURST=10000 deliveries at once against a Divera that answers after BENCH_DIVERA_DELAY=5s,
#   then BENCH_INGRESS=2000 of them; BENCH_LOGINS=1000 connections logging in for BENCH_LOGIN_SECONDS=10;
#   BENCH_FLOOD=1000 connections sending heads of BENCH_FLOOD_BYTES=1048000 without an end;
#   the journal's steady load from BENCH_JOURNAL_CONNECTIONS=2 senders, its paced one from
#   BENCH_PACED_CONNECTIONS=16 pausing BENCH_PACED_PAUSE_MS=3 for BENCH_PACED_DURATION=10s;
#   BENCH_WARMUP=1s of the same load comes first, unmeasured, so that thread pools and
#   caches are in their working state; BENCH_ROUNDS=2 rounds of each load, alternating
#   between the two servers, of which the faster is reported.
set -euo pipefail
# The load scripts share a module; its compiled form stays out of the source tree.
export PYTHONDONTWRITEBYTECODE=1

BIN=${1:-./build/kestrune}
DURATION=${BENCH_DURATION:-3s}
THREADS=${BENCH_THREADS:-4}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
IDLE=${BENCH_IDLE:-10000}
BURST=${BENCH_BURST:-10000}
INGRESS=${BENCH_INGRESS:-2000}
LOGINS=${BENCH_LOGINS:-1000}
LOGIN_SECONDS=${BENCH_LOGIN_SECONDS:-10}
DIVERA_DELAY=${BENCH_DIVERA_DELAY:-5s}
FLOOD=${BENCH_FLOOD:-1000}
FLOOD_BYTES=${BENCH_FLOOD_BYTES:-1048000}
ADMIN_DURATION=${BENCH_ADMIN_DURATION:-3s}
WARMUP=${BENCH_WARMUP:-1s}
ROUNDS=${BENCH_ROUNDS:-2}

here=$(cd "$(dirname "$0")" && pwd)
SIM=$(dirname "$BIN")/kestrune-divera-sim
for tool in wrk nginx curl python3 heaptrack; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "bench: no binary at $BIN (make build)" >&2; exit 1; }
[ -x "$SIM" ] || { echo "bench: no simulator at $SIM" >&2; exit 1; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")

work=$(mktemp -d /tmp/kestrune-bench.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The open-file limit must hold the idle connections on both sides of the loopback.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

TOKEN=bench-$(python3 -c 'import secrets; print(secrets.token_hex(8))')
PASSWORD=bench-$(python3 -c 'import secrets; print(secrets.token_hex(12))')
AUTH="Authorization: Bearer $TOKEN"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
# CPU time of a process so far, user and system, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Waits until something listens on 127.0.0.1:PORT; fails after ten seconds.
wait_listening() {
  local port=$1 pid=$2 i
  for i in $(seq 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()' \
      "$port" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Waits until GET URL answers at all; fails after ten seconds.
wait_ready() {
  local url=$1 pid=$2 i
  for i in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The status and body of one request: curl_reply OUTFILE curl-args... prints the status.
curl_reply() {
  local out=$1
  shift
  curl -s -o "$out" -w '%{http_code}' --max-time 10 "$@" || echo 000
}

# measure OUTFILE URL [NAME=VALUE ...] [-- WRK_ARGS ...]: one bounded load with the
# script's settings in the environment, after a warm-up the first time. OUTFILE keeps
# the report of the round with the most requests per second so far: on a shared
# machine other work only ever slows a round down.
measure() {
  local out=$1 url=$2 envs=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    envs+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  if [ ! -f "$out" ]; then
    env "${envs[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "$@" "$url" >/dev/null 2>&1 || true
  fi
  # With CPU_PID set, the CPU that process spends on the round is kept beside it.
  local ticks=
  [ -n "${CPU_PID:-}" ] && ticks=$(cpu_ticks "$CPU_PID")
  env "${envs[@]}" wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" "$url" >"$out.round" 2>&1 || true
  [ -n "$ticks" ] && echo $(($(cpu_ticks "$CPU_PID") - ticks)) >"$out.round.cpu"
  local this best
  this=$(wrk_figures "$out.round" | awk '{ print $1 == "-" ? -1 : $1 }')
  best=$(wrk_figures "$out" | awk '{ print $1 == "-" ? -1 : $1 }')
  if [ ! -f "$out" ] || [ "$this" -gt "$best" ]; then
    mv "$out.round" "$out"
    [ -f "$out.round.cpu" ] && mv "$out.round.cpu" "$out.cpu"
  fi
  rm -f "$out.round" "$out.round.cpu"
}

# Microseconds of CPU per request in the round kept in FILE (from FILE.cpu), or "-".
cpu_per_request() {
  [ -f "$1.cpu" ] || { echo "-"; return; }
  awk -v ticks="$(cat "$1.cpu")" -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 }
    END { if (n > 0) printf "%.1f", ticks * 1e6 / hz / n; else print "-" }
  ' "$1"
}

# Requests/sec, p50 and p99 in ms, and failed requests (non-2xx/3xx, socket errors).
wrk_figures() {
  [ -f "$1" ] || { echo "- - - -"; return; }
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { bad += $NF }
    /Socket errors:/ { for (i = 3; i <= NF; i += 2) { v = $(i + 1); sub(/,/, "", v); bad += v } }
    END { if (rps == "") print "- - - -"; else printf "%.0f %.3f %.3f %d\n", rps, p50, p99, bad }
  ' "$1"
}

# start_kestrune NAME MAPPINGS [on|off [DIVERA_URL ACCESS_KEY]]: a fresh service with its
# own configuration directory, its journal on unless "off", in dry run unless a Divera
# is given; sets KS_PID and KS_URL.
start_kestrune() {
  local name=$1 mappings=$2 dir=$work/$1 port
  shift 2
  mkdir -p "$dir"
  port=$(free_port)
  python3 "$here/gen_config.py" "$dir/config.json" "$port" "$mappings" "$TOKEN" "$@"
  GATEWAY_ADMIN_PASSWORD=$PASSWORD "$BIN" -config "$dir/config.json" >"$dir/log" 2>&1 &
  KS_PID=$!
  started+=("$KS_PID")
  KS_URL=http://127.0.0.1:$port
  if ! wait_ready "$KS_URL/healthz" "$KS_PID"; then
    echo "bench: kestrune ($name) did not start; its log:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_probe PORT: asks /healthz from a process of its own until stop_probe, which
# sets PROBE_LINE to its figures.
start_probe() {
  python3 "$here/health_probe.py" "$1" >"$work/probe.out" 2>&1 &
  PROBE_PID=$!
  started+=("$PROBE_PID")
}
stop_probe() {
  stop "$PROBE_PID"
  PROBE_LINE=$(tail -1 "$work/probe.out")
}

# nginx with a fixed reply per location, each as large as Kestrune's for that route.
start_nginx() {
  local port=$1 health=$2 webhook=$3 ntfy=$4 dir=$work/nginx
  mkdir -p "$dir"
  local_body() { python3 -c 'import sys; print(open(sys.argv[1], "rb").read().decode().rstrip("\n").replace("\\", "\\\\").replace("\x27", "\\\x27"))' "$1"; }
  cat >"$dir/nginx.conf" <<EOF
# Debian's defaults where they matter for speed: one worker per CPU, sendfile, tcp_nopush.
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
daemon off;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_buffer_size 64k;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$port;
    location = /healthz { return 200 '$(local_body "$health")\n'; }
    location /in/webhook/ { return 200 '$(local_body "$webhook")\n'; }
    location /in/ntfy/ { return 200 '$(local_body "$ntfy")\n'; }
  }
}
EOF
  nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  started+=("$NGINX_PID")
  NGINX_URL=http://127.0.0.1:$port
  if ! wait_ready "$NGINX_URL/healthz" "$NGINX_PID"; then
    echo "bench: nginx did not start:" >&2
    cat "$dir/error.log" >&2
    exit 1
  fi
}

rows=()
# row LABEL KESTRUNE_FIGURES NGINX_FIGURES (each "rps p50 p99 failed")
row() {
  rows+=("$1|$2|$3")
}

printf 'Kestrune benchmark: %s CPUs, wrk -t%s -c%s -d%s --latency on loopback, %s of warm-up, best of %s rounds\n' \
  "$(nproc)" "$THREADS" "$CONNECTIONS" "$DURATION" "$WARMUP" "$ROUNDS"
printf '  %s; %s; binary %s\n\n' "$(nginx -v 2>&1 | sed 's/^nginx version: //')" \
  "$(wrk -v 2>&1 | head -1 | awk '{print $1, $2}')" "$BIN"

# --- Service with 10 mappings: memory, the single-route loads, the admin costs.
start_kestrune m10 10
rss_idle=$(rss_kib "$KS_PID")

printf '{"title":"Brand","message":"Halle 1 brennt","address":"Hauptstr. 1","priority":3}' >"$work/webhook.json"
printf 'Brand in Halle 1' >"$work/ntfy.txt"
script=(-s "$here/request.lua")
webhook_env=(BENCH_BODY="$work/webhook.json" BENCH_HEADERS=$'Content-Type: application/json\n'"$AUTH")
ntfy_env=(BENCH_BODY="$work/ntfy.txt" BENCH_HEADERS=$'Content-Type: text/plain\nTitle: Brand\nPriority: 4\n'"$AUTH")

status_health=$(curl_reply "$work/health.reply" "$KS_URL/healthz")
status_webhook=$(curl_reply "$work/webhook.reply" -H 'Content-Type: application/json' -H "$AUTH" \
  --data-binary @"$work/webhook.json" "$KS_URL/in/webhook/bench-alarm")
status_ntfy=$(curl_reply "$work/ntfy.reply" -H 'Content-Type: text/plain' -H 'Title: Brand' -H 'Priority: 4' \
  -H "$AUTH" --data-binary @"$work/ntfy.txt" "$KS_URL/in/ntfy/bench-alarm")

start_nginx "$(free_port)" "$work/health.reply" "$work/webhook.reply" "$work/ntfy.reply"

HOLD_SECONDS=60 python3 "$here/idle_connections.py" "${KS_URL##*:}" "$IDLE" >"$work/idle.out" 2>&1 &
idle_pid=$!
started+=("$idle_pid")
for _ in $(seq 300); do
  grep -q '^ready' "$work/idle.out" 2>/dev/null && break
  kill -0 "$idle_pid" 2>/dev/null || break
  sleep 0.1
done
if grep -q '^ready' "$work/idle.out"; then
  rss_conns=$(rss_kib "$KS_PID")
else
  rss_conns=
  idle_failure=$(tail -1 "$work/idle.out")
fi
stop "$idle_pid"
sleep 1  # the service notices the closed connections

# load LABEL STATUS PATH [NAME=VALUE ...] [-- WRK_ARGS ...]: Kestrune first, then
# nginx, under the same load.
load() {
  local label=$1 status=$2 path=$3 file
  shift 3
  LAST_NGINX=
  file=$work/load-$(tr -c 'a-z0-9' '-' <<<"$label")
  if [ "$status" != 200 ]; then
    row "$label" "unavailable (answered $status)" "-"
    return
  fi
  for _ in $(seq "$ROUNDS"); do
    CPU_PID=$KS_PID measure "$file.kestrune" "$KS_URL$path" "$@"
    measure "$file.nginx" "$NGINX_URL$path" "$@"
  done
  row "$label" "$(wrk_figures "$file.kestrune")" "$(wrk_figures "$file.nginx")"
  cpu_rows+=("$label|$(cpu_per_request "$file.kestrune")")
  LAST_NGINX=$file.nginx
}
cpu_rows=()
ks_threads=$(threads_of "$KS_PID")
nginx_workers=$(pgrep -P "$NGINX_PID" | wc -l)

load "GET /healthz" "$status_health" /healthz
load "webhook, 10 mappings" "$status_webhook" /in/webhook/bench-alarm "${webhook_env[@]}" -- "${script[@]}"
webhook_nginx=${LAST_NGINX:-}
load "ntfy topic, 10 mappings" "$status_ntfy" /in/ntfy/bench-alarm "${ntfy_env[@]}" -- "${script[@]}"
rss_load=$(rss_kib "$KS_PID")

# --- The same webhook load with the journal on (the service above) and off (a second
# one), in alternating rounds: at full load; from two senders that send one request
# after another; and at a paced rate below what the writer can keep up with for good,
# for longer. The journal's writer commits in batches on one thread; under a load beyond
# what it writes it drops records (and counts them) rather than slow down a delivery.
metric() { curl -s --max-time 5 -H "$AUTH" "$1/metrics" | awk -v m="$2" '$1 == m || index($1, m "{") == 1 { s += $2 } END { printf "%d", s }'; }
on_pid=$KS_PID
on_url=$KS_URL
start_kestrune m10-nojournal 10 off
off_pid=$KS_PID
off_url=$KS_URL
# journal_pair NAME [VAR=VALUE...]: sets the figure files $work/NAME-on and $work/NAME-off,
# and JP_DROPPED and JP_ACCEPTED, the records dropped and requests accepted during the
# loads; the assignments go to the load script's environment.
journal_pair() {
  local name=$1 dropped accepted
  shift
  dropped=$(metric "$on_url" kestrune_journal_dropped_records_total)
  accepted=$(metric "$on_url" kestrune_ingress_requests_total)
  for _ in $(seq "$ROUNDS"); do
    measure "$work/$name-on" "$on_url/in/webhook/bench-alarm" "${webhook_env[@]}" "$@" -- "${script[@]}"
    measure "$work/$name-off" "$off_url/in/webhook/bench-alarm" "${webhook_env[@]}" "$@" -- "${script[@]}"
  done
  JP_DROPPED=$(($(metric "$on_url" kestrune_journal_dropped_records_total) - dropped))
  JP_ACCEPTED=$(($(metric "$on_url" kestrune_ingress_requests_total) - accepted))
}
journal_pair journal-full
full_dropped=$JP_DROPPED
full_accepted=$JP_ACCEPTED
STEADY_CONNECTIONS=${BENCH_JOURNAL_CONNECTIONS:-2}
# About 4,000 requests/s on this machine: 16 senders, each pausing 3 ms before each
# request; well below what the writer keeps up with for good (kestrune_bench_journal).
PACED_CONNECTIONS=${BENCH_PACED_CONNECTIONS:-16}
PACED_PAUSE_MS=${BENCH_PACED_PAUSE_MS:-3}
PACED_DURATION=${BENCH_PACED_DURATION:-10s}
saved_threads=$THREADS
saved_connections=$CONNECTIONS
THREADS=1
CONNECTIONS=$STEADY_CONNECTIONS
journal_pair journal-steady
steady_dropped=$JP_DROPPED
steady_accepted=$JP_ACCEPTED
saved_duration=$DURATION
CONNECTIONS=$PACED_CONNECTIONS
DURATION=$PACED_DURATION
journal_pair journal-paced BENCH_PACE_MS="$PACED_PAUSE_MS"
THREADS=$saved_threads
CONNECTIONS=$saved_connections
DURATION=$saved_duration
paced_dropped=$JP_DROPPED
paced_accepted=$JP_ACCEPTED
stop "$off_pid"
sleep 1  # the writer's last batches
journal_bytes=$(metric "$on_url" kestrune_journal_bytes)
journal_entries=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM entries").fetchone()[0])' \
  "$work/m10/journal.db" 2>/dev/null || echo "?")
KS_PID=$on_pid
KS_URL=$on_url

# The admin operations, one at a time on one connection: the latency is their cost.
admin_cost() {
  local out=$1 url=$2
  shift 2
  env "$@" wrk --latency -t1 -c1 -d"$ADMIN_DURATION" -s "$here/request.lua" "$url" >"$out" 2>&1 || true
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "Latency" && avg == "" { avg = ms($2) }
    $1 == "50%" { p50 = ms($2) }
    / requests in / { n = $1 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%.2f ms mean, %.2f ms median over %d requests%s", avg, p50, n, bad ? ", " bad " failed" : "" }
  ' "$out"
}

printf 'username=admin&password=%s' "$PASSWORD" >"$work/login.form"
login_status=$(curl_reply "$work/login.reply" -D "$work/login.head" -H 'Content-Type: application/x-www-form-urlencoded' \
  --data-binary @"$work/login.form" "$KS_URL/login")
cookie=$(awk 'tolower($1) == "set-cookie:" { sub(/;.*/, "", $2); print $2; exit }' "$work/login.head" | tr -d '\r')
if [ "$login_status" = 303 ] && [ -n "$cookie" ]; then
  login_cost=$(admin_cost "$work/login.wrk" "$KS_URL/login" BENCH_BODY="$work/login.form" \
    BENCH_HEADERS='Content-Type: application/x-www-form-urlencoded')
  python3 "$here/gen_config.py" "$work/put.json" "${KS_URL##*:}" 1000 "$TOKEN"
  put_status=$(curl_reply "$work/put.reply" -X PUT -H 'Content-Type: application/json' -H "Cookie: $cookie" \
    --data-binary @"$work/put.json" "$KS_URL/ui/api/config")
  if [ "$put_status" = 200 ]; then
    put_cost=$(admin_cost "$work/put.wrk" "$KS_URL/ui/api/config" BENCH_METHOD=PUT BENCH_BODY="$work/put.json" \
      BENCH_HEADERS=$'Content-Type: application/json\nCookie: '"$cookie")
  else
    put_cost="unavailable (PUT answered $put_status)"
  fi
else
  login_cost="unavailable (POST /login answered $login_status)"
  put_cost="unavailable (needs a login)"
fi
stop "$KS_PID"

# --- Services with 100 and 1,000 mappings: the webhook route alone.
for n in 100 1000; do
  start_kestrune "m$n" "$n"
  status=$(curl_reply "$work/webhook$n.reply" -H 'Content-Type: application/json' -H "$AUTH" \
    --data-binary @"$work/webhook.json" "$KS_URL/in/webhook/bench-alarm")
  if [ "$status" = 200 ]; then
    for _ in $(seq "$ROUNDS"); do
      measure "$work/webhook$n.kestrune" "$KS_URL/in/webhook/bench-alarm" "${webhook_env[@]}" -- "${script[@]}"
    done
    # nginx does the same for any number of mappings; its figure from above is the reference.
    row "webhook, $n mappings" "$(wrk_figures "$work/webhook$n.kestrune")" \
      "$(wrk_figures "${webhook_nginx:-none}")"
  else
    row "webhook, $n mappings" "unavailable (answered $status)" "-"
  fi
  stop "$KS_PID"
done

# --- A burst of real deliveries against a Divera that answers slowly.
SIM_KEY=sim-$(python3 -c 'import secrets; print(secrets.token_hex(8))')
sim_port=$(free_port)
"$SIM" -listen "127.0.0.1:$sim_port" -accesskey "$SIM_KEY" -delay "$DIVERA_DELAY" >"$work/sim.log" 2>&1 &
SIM_PID=$!
started+=("$SIM_PID")
burst_line="unavailable"
ingress_line="unavailable"
if wait_listening "$sim_port" "$SIM_PID"; then
  start_kestrune burst 10 on "http://127.0.0.1:$sim_port" "$SIM_KEY"
  # One delivery first, so that the connection to Divera and the caches are warm.
  curl_reply "$work/burst-first.reply" --max-time 60 -H 'Content-Type: application/json' -H "$AUTH" \
    --data-binary @"$work/webhook.json" "$KS_URL/in/webhook/bench-alarm" >/dev/null
  sleep 1
  burst_rss_before=$(rss_kib "$KS_PID")
  burst_threads_before=$(threads_of "$KS_PID")
  start_probe "${KS_URL##*:}"
  burst_line=$(python3 "$here/burst.py" "$KS_PID" "${KS_URL##*:}" "$BURST" "$TOKEN" 2>&1 | tail -1)
  stop_probe
  burst_health=$PROBE_LINE
  sleep 3  # the connections close and the memory goes back
  burst_rss_after=$(rss_kib "$KS_PID")
  burst_threads_after=$(threads_of "$KS_PID")
  # The first burst also fills what is kept for good at its size (the journal's page
  # cache, the event loops' records of sockets, kept for reuse); a second one shows
  # whether anything grows from burst to burst.
  python3 "$here/burst.py" "$KS_PID" "${KS_URL##*:}" "$BURST" "$TOKEN" >/dev/null 2>&1 || true
  sleep 3
  burst_rss_again=$(rss_kib "$KS_PID")
  start_probe "${KS_URL##*:}"
  ingress_line=$(python3 "$here/burst.py" "$KS_PID" "${KS_URL##*:}" "$INGRESS" "$TOKEN" 2>&1 | tail -1)
  stop_probe
  ingress_health=$PROBE_LINE
  stop "$KS_PID"
fi
stop "$SIM_PID"

# --- What one real delivery adds to the time of the Divera call itself: one sender at a
# time, through Kestrune (journal on and off) against a Divera that answers at once, and
# the same Divera called directly with the body Kestrune sends.
latency_sim_port=$(free_port)
"$SIM" -listen "127.0.0.1:$latency_sim_port" -accesskey "$SIM_KEY" >"$work/latency-sim.log" 2>&1 &
LATENCY_SIM_PID=$!
started+=("$LATENCY_SIM_PID")
latency_direct="- - - -"
declare -A latency_through=([on]="- - - -" [off]="- - - -")
if wait_listening "$latency_sim_port" "$LATENCY_SIM_PID"; then
  printf '{"Alarm":{"title":"Brand","text":"Halle 1 brennt","address":"Hauptstr. 1","priority":true}}' \
    >"$work/alarm.json"
  for journal in on off; do
    start_kestrune "latency-$journal" 10 "$journal" "http://127.0.0.1:$latency_sim_port" "$SIM_KEY"
    for _ in $(seq "$ROUNDS"); do
      THREADS=1 CONNECTIONS=1 measure "$work/added-$journal" "$KS_URL/in/webhook/bench-alarm" \
        "${webhook_env[@]}" -- "${script[@]}"
    done
    latency_through[$journal]=$(wrk_figures "$work/added-$journal")
    stop "$KS_PID"
  done
  for _ in $(seq "$ROUNDS"); do
    THREADS=1 CONNECTIONS=1 measure "$work/added-direct" \
      "http://127.0.0.1:$latency_sim_port/api/v2/alarms?accesskey=$SIM_KEY" \
      BENCH_BODY="$work/alarm.json" BENCH_HEADERS=$'Content-Type: application/json' -- "${script[@]}"
  done
  latency_direct=$(wrk_figures "$work/added-direct")
fi
stop "$LATENCY_SIM_PID"

# --- A flood of logins with the right password, each asking for a password hash.
start_kestrune logins 10
start_probe "${KS_URL##*:}"
login_line=$(python3 "$here/login_flood.py" "${KS_URL##*:}" "$LOGINS" "$LOGIN_SECONDS" "$PASSWORD" 2>&1 | tail -1)
stop_probe
login_health=$PROBE_LINE
stop "$KS_PID"

# --- A flood of large request heads that never end.
start_kestrune flood 10
flood_line=$(python3 "$here/header_flood.py" "$KS_PID" "${KS_URL##*:}" "$FLOOD" "$FLOOD_BYTES" 2>&1 | tail -1)
stop "$KS_PID"

# --- Allocations of one dry-run webhook delivery, counted by heaptrack over many on
# one connection; only those on the request path count, not start-up's.
ALLOC_REQUESTS=2000
alloc_line="unavailable"
alloc_dir=$work/alloc
mkdir -p "$alloc_dir"
alloc_port=$(free_port)
python3 "$here/gen_config.py" "$alloc_dir/config.json" "$alloc_port" 10 "$TOKEN"
GATEWAY_ADMIN_PASSWORD=$PASSWORD heaptrack -o "$alloc_dir/heaptrack" "$BIN" -config "$alloc_dir/config.json" \
  >"$alloc_dir/log" 2>&1 &
alloc_pid=$!
started+=("$alloc_pid")
if wait_ready "http://127.0.0.1:$alloc_port/healthz" "$alloc_pid"; then
  python3 "$here/keepalive_requests.py" "$alloc_port" "$ALLOC_REQUESTS" "$TOKEN" "$work/webhook.json"
  kill -TERM "$(pgrep -P "$alloc_pid" -x kestrune)" 2>/dev/null || true
  wait "$alloc_pid" 2>/dev/null || true
  if heaptrack_print -f "$alloc_dir"/heaptrack*.zst --filter-bt-function "kestrune::http::Connection::readNow" \
    -F "$alloc_dir/stacks" --flamegraph-cost-type allocations >/dev/null 2>&1; then
    alloc_line=$(awk -v n="$ALLOC_REQUESTS" '{ sum += $NF } END { printf "%.1f", sum / n }' "$alloc_dir/stacks")
  fi
fi

# --- The report.
printf '%-26s %10s %8s %8s %6s | %10s %8s %8s | %6s\n' "Throughput and latency" "rps" "p50 ms" "p99 ms" "failed" \
  "nginx rps" "p50 ms" "p99 ms" "ratio"
declare -A rps
for r in "${rows[@]}"; do
  IFS='|' read -r label k n <<<"$r"
  if [[ $k == unavailable* ]]; then
    printf '%-26s %s\n' "$label" "$k"
    continue
  fi
  read -r krps kp50 kp99 kbad <<<"$k"
  read -r nrps np50 np99 _ <<<"$n"
  rps[$label]=$krps
  ratio=$(awk -v a="$krps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-26s %10s %8s %8s %6s | %10s %8s %8s | %6s\n' "$label" "$krps" "$kp50" "$kp99" "$kbad" "$nrps" "$np50" \
    "$np99" "$ratio"
done
echo "(nginx serves a fixed reply of the same size from each route; ratio = Kestrune rps / nginx rps)"
printf 'nginx: %s worker processes (worker_processes auto); Kestrune: %s threads at rest (I/O threads and main)\n' \
  "$nginx_workers" "$ks_threads"
echo
echo "CPU per request (user and system, Kestrune)"
for r in "${cpu_rows[@]}"; do
  IFS='|' read -r label us <<<"$r"
  printf '  %-44s %8s us\n' "$label" "$us"
done
printf '  %-44s %8s\n' "allocations per dry-run webhook request" "$alloc_line"
if [ -n "${rps[webhook, 10 mappings]:-}" ] && [ -n "${rps[webhook, 1000 mappings]:-}" ]; then
  printf 'webhook 1,000 mappings / 10 mappings: %s\n' \
    "$(awk -v a="${rps[webhook, 1000 mappings]}" -v b="${rps[webhook, 10 mappings]}" 'BEGIN { printf "%.2f", a / b }')"
fi

echo
echo "Journal: webhook, 10 mappings, dry run, journal on and off side by side"
# journal_rows LABEL NAME DROPPED ACCEPTED
journal_rows() {
  local on_rps on_p50 on_p99 on_bad off_rps off_p50 off_p99 off_bad
  read -r on_rps on_p50 on_p99 on_bad <<<"$(wrk_figures "$work/$2-on")"
  read -r off_rps off_p50 off_p99 off_bad <<<"$(wrk_figures "$work/$2-off")"
  printf '  %-44s on %s rps (p50 %s, p99 %s ms), off %s rps (p50 %s, p99 %s ms), on / off %s\n' "$1" \
    "$on_rps" "$on_p50" "$on_p99" "$off_rps" "$off_p50" "$off_p99" "$(awk -v a="$on_rps" -v b="$off_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
  printf '  %-44s %s of %s records dropped, %s failed requests\n' "" "$3" "$4" "$((on_bad + off_bad))"
}
journal_rows "full load (wrk -t$THREADS -c$CONNECTIONS)" journal-full "$full_dropped" "$full_accepted"
journal_rows "steady load (wrk -t1 -c$STEADY_CONNECTIONS)" journal-steady "$steady_dropped" "$steady_accepted"
journal_rows "paced, $PACED_DURATION (wrk -t1 -c$PACED_CONNECTIONS, ${PACED_PAUSE_MS} ms apart)" journal-paced \
  "$paced_dropped" "$paced_accepted"
printf '  %-44s %s entries kept (at most 100,000), %s MiB with the write-ahead log\n' "journal file" \
  "$journal_entries" "$(mib $((journal_bytes / 1024)))"

echo
echo "Resident memory"
printf '  %-44s %8s MiB\n' "idle, after start" "$(mib "$rss_idle")"
if [ -n "$rss_conns" ]; then
  printf '  %-44s %8s MiB (+%s MiB)\n' "with $IDLE idle keep-alive connections" "$(mib "$rss_conns")" \
    "$(mib $((rss_conns - rss_idle)))"
else
  printf '  %-44s %s\n' "with $IDLE idle keep-alive connections" "unavailable: ${idle_failure:-no connections}"
fi
printf '  %-44s %8s MiB\n' "after the loads" "$(mib "$rss_load")"

echo
echo "Admin operations (one connection, one request at a time, $ADMIN_DURATION)"
printf '  %-44s %s\n' "login (POST /login)" "$login_cost"
printf '  %-44s %s\n' "configuration PUT, 1,000 mappings ($(( $(stat -c %s "$work/put.json" 2>/dev/null || echo 0) / 1024 )) KiB)" \
  "$put_cost"

echo
echo "Burst: $BURST webhook deliveries at once, Divera answering after $DIVERA_DELAY"
if [ "$burst_line" = unavailable ]; then
  echo "  unavailable"
else
  echo "  $burst_line"
  printf '  %-44s %s -> %s threads, %s -> %s MiB\n' "before -> 3 s after the burst" "$burst_threads_before" \
    "$burst_threads_after" "$(mib "$burst_rss_before")" "$(mib "$burst_rss_after")"
  printf '  %-44s %s MiB\n' "3 s after the same burst once more" "$(mib "$burst_rss_again")"
  echo "  /healthz meanwhile, from a process of its own: $burst_health"
fi
echo "Ingress load: $INGRESS webhook deliveries at once, Divera answering after $DIVERA_DELAY"
echo "  $ingress_line"
[ "$ingress_line" = unavailable ] || echo "  /healthz meanwhile, from a process of its own: $ingress_health"
echo "Login flood: $LOGINS connections logging in with the right password for ${LOGIN_SECONDS} s"
echo "  $login_line"
echo "  /healthz meanwhile, from a process of its own: $login_health"
echo "(goals: every sender answered, threads <= 64 during the burst, RSS after <= before + 10 MiB, /healthz p99 < 10 ms)"
echo
echo "Added latency: one real delivery at a time (wrk -t1 -c1), Divera answering at once"
# added_row LABEL FIGURES: the p50 through Kestrune and its excess over the direct call.
added_row() {
  awk -v label="$1" -v through="$2" -v direct="$latency_direct" 'BEGIN {
    split(through, t, " "); split(direct, d, " ")
    if (t[2] == "-" || d[2] == "-") { printf "  %-44s unavailable\n", label; exit }
    printf "  %-44s p50 %.0f us, direct %.0f us: %.0f us added (%d failed)\n", label, t[2] * 1000, d[2] * 1000, (t[2] - d[2]) * 1000, t[4]
  }'
}
added_row "through Kestrune, journal on" "${latency_through[on]}"
added_row "through Kestrune, journal off" "${latency_through[off]}"
echo "(goal: at most 100 us added at p50)"
echo
echo
echo "Header flood: $FLOOD connections sending $FLOOD_BYTES bytes of head lines, never ending the head"
echo "  $flood_line"
