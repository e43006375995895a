#!/usr/bin/env bash
# The demo end to end: Kestrune against the Divera simulator on free loopback
# ports, logged in through the admin API, the catalog loaded, and the demo's own
# curl lines delivering one alarm per ingress through to the simulator, whose alarm
# list the demo's own line shows. A second run shows the catalog's warnings when
# the simulator fails on purpose.
#
# Usage: end_to_end.sh KESTRUNE_BIN SIM_BIN
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
export KESTRUNE_BIN=$1 SIM_BIN=$2
work=$(mktemp -d)
demo_pid=

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_demo() {
  if [ -n "$demo_pid" ]; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
    demo_pid=
  fi
}
trap 'stop_demo; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- demo output ---" >&2
  cat "$work/out" >&2 || true
  exit 1
}

# Starts the demo with the simulator flags given; ready once it prints its curl lines.
start_demo() {
  export DEMO_DATA=$work/data DEMO_LISTEN=127.0.0.1:$(free_port) DEMO_SIM_LISTEN=127.0.0.1:$(free_port)
  base=http://$DEMO_LISTEN
  "$root/scripts/demo" "$@" >"$work/out" 2>&1 &
  demo_pid=$!
  for _ in $(seq 200); do
    grep -q '^  curl ' "$work/out" && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended during start-up"
    sleep 0.1
  done
  fail "the demo did not start"
}

login() {
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -c "$work/jar" --data-urlencode username=admin \
    --data-urlencode "password=$(<"$DEMO_DATA/initial_admin_password")" "$base/login")
  [ "$status" = 303 ] || fail "login answered $status"
  grep -q ks_session "$work/jar" || fail "login set no session cookie"
}

# Checks the catalog reply against the Python expression given, with c the reply.
check_catalog() {
  curl -s -b "$work/jar" "$base/ui/api/divera247/catalog" >"$work/catalog.json"
  python3 - "$work/catalog.json" "$1" <<'PY' || fail "catalog: $(cat "$work/catalog.json")"
import json, sys
c = json.load(open(sys.argv[1]))
kinds = c["catalog"]
count = {k: len(kinds[k] or []) for k in ("units", "groups", "persons", "vehicles")}
d = c["diagnostics"]
if not eval("(" + sys.argv[2] + ")"):
    sys.exit(1)
PY
}

# --- a working account -------------------------------------------------------
start_demo
login
check_catalog 'c["ok"] and c["warnings"] == [] and count == {"units": 3, "groups": 10, "persons": 13, "vehicles": 7}
  and {u["id"] for u in kinds["units"]} == {5001, 5002, 5003}
  and d["available_ucr_count"] == 3 and d["v2_ucr_calls"] == 3 and d["v2_ucr_successes"] == 3
  and d["v3_user_calls"] == 0 and d["person_source"] == "v2 pull/all · cluster.consumer"'

mapfile -t lines < <(sed -n 's/^  \(curl .*\)$/\1/p' "$work/out" | grep -F "$base/")
[ ${#lines[@]} -eq 3 ] || fail "the demo printed ${#lines[@]} curl lines, not 3"
for line in "${lines[@]}"; do
  reply=$(bash -c "$line -s -w '\n%{http_code}'")
  [ "${reply##*$'\n'}" = 200 ] || fail "$line answered: $reply"
  grep -q '"ok":true' <<<"$reply" || fail "$line answered: $reply"
  grep -q '"status_code":200' <<<"$reply" || fail "$line answered: $reply"
done
for title in "Brand Lagerhalle" "Verkehrsunfall B 27" "F2 Wohnungsbrand"; do
  grep -q "^divera-sim .* POST /api/v2/alarms {\"Alarm\":{.*\"title\":\"$title\"" "$work/out" ||
    fail "the simulator received no alarm titled $title"
done
[ "$(grep -c '^divera-sim .* POST /api/v2/alarms' "$work/out")" = 3 ] || fail "the simulator did not get exactly 3 alarms"
grep -q '"group":\[9101,9103\]' "$work/out" || fail "the ntfy alarm did not address the demo groups"
list_line=$(sed -n 's/^  \(curl .*\)$/\1/p' "$work/out" | grep -F "http://$DEMO_SIM_LISTEN/api/v2/alarms") ||
  fail "the demo printed no line that lists the simulator's alarms"
bash -c "$list_line -s" >"$work/alarms.json" || fail "$list_line failed"
python3 - "$work/alarms.json" <<'PY' || fail "the alarm list: $(cat "$work/alarms.json")"
import json, sys
d = json.load(open(sys.argv[1]))["data"]
titles = [d["items"][str(i)]["title"] for i in d["sorting"]]
assert titles == ["F2 Wohnungsbrand", "Verkehrsunfall B 27", "Brand Lagerhalle"], titles
assert not any(item["closed"] for item in d["items"].values())
PY
access_key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["divera"]["access_key"])' \
  "$DEMO_DATA/config.json")
if grep -qF "$access_key" "$work/out"; then fail "the access key appeared in the output"; fi
stop_demo

# --- a unit that fails and no persons anywhere ---------------------------------
start_demo -fail-ucr 103 -no-v2-persons -v3-forbidden
login
check_catalog 'c["ok"] and count["units"] == 3 and count["persons"] == 0 and count["groups"] == 8
  and len(c["warnings"]) == 2 and "1 von 3" in c["warnings"][0] and "HTTP 403" in c["warnings"][1]
  and d["v2_ucr_calls"] == 3 and d["v2_ucr_successes"] == 2 and d["v3_user_calls"] == 1
  and d["person_source"] == "keine Personen verfügbar"'
stop_demo

# --- a bad flag value ----------------------------------------------------------
status=0
"$SIM_BIN" -accesskey k -fail-status 200 2>"$work/flag_error" || status=$?
[ "$status" = 2 ] || fail "-fail-status 200 ended with status $status, not 2"
grep -q 'invalid value "200" for flag -fail-status' "$work/flag_error" || fail "flag error: $(cat "$work/flag_error")"

echo "end to end: ok"
