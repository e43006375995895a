#!/usr/bin/env bash
# Checks the Debian package of a Release build: its control fields and runtime
# dependencies, the files it installs, and that the program, the systemd unit
# and the manual page work when the package is unpacked into a scratch root.
# Usage: package_test.sh BUILD_DIR   (after `cpack -G DEB` ran there)
set -euo pipefail

build=${1:?usage: package_test.sh BUILD_DIR}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
deb=$build/kestrune_${version}_${arch}.deb
[ -f "$deb" ] || { echo "FAIL: no package $deb" >&2; exit 1; }

scratch=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
root=$scratch/root
dpkg-deb -x "$deb" "$root"
program=$root/usr/bin/kestrune

# --- Control fields and dependencies ---------------------------------------
for expected in "Package kestrune" "Version $version" "Architecture $arch"; do
  name=${expected%% *}
  actual=$(dpkg-deb -f "$deb" "$name")
  [ "$actual" = "${expected#* }" ] || fail "$name is '$actual', want '${expected#* }'"
done
depends=$(dpkg-deb -f "$deb" Depends)
# One package name per line, alternatives and version constraints dropped.
depends_names=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$depends" | tr -d ' ' | sed '/^$/d')
has_dependency() { grep -qxE "$1" <<<"$depends_names"; }
names_package() { grep -qxF "$1" <<<"$depends_names"; }

for wanted in libcurl4 'libre2-[0-9]+' libssl3 'libboost-json1\.81\.0' 'libboost-url1\.81\.0' 'libdate-tz[0-9]+' libsqlite3-0 \
  'libprometheus-cpp-core[0-9.]+' \
  ca-certificates tzdata; do
  has_dependency "$wanted" || fail "Depends lacks $wanted: $depends"
done
# A sanitizer or test build must never be what gets packaged.
if grep -qE -- '-dev$|^libasan|^libubsan|^libgtest' <<<"$depends_names"; then
  fail "Depends names build or sanitizer packages: $depends"
fi
# Every library the program loads must come from a package it depends on.
if [ -f "$program" ]; then
  for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | sed -n 's/^\([^:]*\).*/\1/p' | head -n 1)
    if [ -z "$owner" ]; then
      fail "no installed package provides $soname"
    elif ! names_package "$owner"; then
      fail "$soname comes from $owner, which Depends does not name: $depends"
    fi
  done
fi

# --- Installed files ---------------------------------------------------------
expected_files="-rw-r--r-- root/root ./usr/lib/systemd/system/kestrune.service
-rw-r--r-- root/root ./usr/share/doc/kestrune/README.md
-rw-r--r-- root/root ./usr/share/man/man8/kestrune.8.gz
-rwxr-xr-x root/root ./usr/bin/kestrune"
actual_files=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print $1, $2, $NF }')
if [ "$(sort <<<"$actual_files")" != "$(sort <<<"$expected_files")" ]; then
  fail "package files differ from the expected list:
$(diff <(sort <<<"$expected_files") <(sort <<<"$actual_files") || true)"
fi
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" 2>/dev/null | grep -q '^-rwxr-xr-x' ||
    fail "maintainer script $script missing or not executable"
done

# --- The program ------------------------------------------------------------
if [ -x "$program" ]; then
  status=0
  "$program" -h >"$scratch/help.out" 2>"$scratch/help.err" || status=$?
  [ "$status" -eq 0 ] || fail "kestrune -h exits with $status"
  [ ! -s "$scratch/help.out" ] || fail "kestrune -h writes to standard output"
  if ! grep -q -- '-config' "$scratch/help.err" || ! grep -q 'path to persistent config' "$scratch/help.err"; then
    fail "kestrune -h does not describe -config: $(cat "$scratch/help.err")"
  fi
fi

# --- The systemd unit -------------------------------------------------------
unit=$root/usr/lib/systemd/system/kestrune.service
score=unknown
if [ -f "$unit" ]; then
  for line in 'ExecStart=/usr/bin/kestrune -config /var/lib/kestrune/config.json' \
    DynamicUser=yes StateDirectory=kestrune StateDirectoryMode=0700 Restart=on-failure; do
    grep -qxF "$line" "$unit" || fail "unit lacks the line $line"
  done
  # systemd-analyze checks that the program exists and that its manual page
  # is found, so point both into the scratch root.
  mkdir "$scratch/unit"
  checked=$scratch/unit/kestrune.service
  sed "s|^ExecStart=/usr/bin/kestrune |ExecStart=$program |" "$unit" >"$checked"
  if ! report=$(MANPATH=$root/usr/share/man systemd-analyze verify "$checked" 2>&1) || [ -n "$report" ]; then
    fail "systemd-analyze verify: $report"
  fi
  score=$(systemd-analyze security --offline=true "$checked" |
    sed -n 's/.*Overall exposure level for kestrune.service: \([0-9.]*\).*/\1/p')
  # Exposure is reported on 0..10; the threshold is on 0..100. Loosening the
  # sandbox beyond what the service needs must fail here.
  systemd-analyze security --offline=true --threshold=11 "$checked" >/dev/null ||
    fail "the unit's exposure level $score is above 1.1"
fi

# --- The manual page --------------------------------------------------------
page=$root/usr/share/man/man8/kestrune.8.gz
if [ -f "$page" ]; then
  gzip -dc "$page" | groff -man -Tascii -P-cbou -rHY=0 -ww >"$scratch/man.txt" 2>"$scratch/man.err" ||
    fail "groff cannot format the manual page"
  [ ! -s "$scratch/man.err" ] || fail "manual page warnings: $(cat "$scratch/man.err")"
  text=$(tr -s ' \n' ' ' <"$scratch/man.txt")
  for topic in '-config path' GATEWAY_ADMIN_PASSWORD initial_admin_password /var/lib/kestrune/config.json \
    'GET /healthz' "Kestrune $version"; do
    grep -qF -- "$topic" <<<"$text" || fail "manual page does not mention $topic"
  done
fi

# --- A start as the unit does it --------------------------------------------
# The state directory exists (systemd creates it) and the listen address is
# moved to a free loopback port; the password must land beside the file.
if [ -x "$program" ]; then
  state=$scratch/state
  mkdir -m 0700 "$state"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '{"server":{"listen":"127.0.0.1:%s"},"divera":{"dry_run":true}}\n' "$port" >"$state/config.json"
  chmod 0600 "$state/config.json"
  env -u GATEWAY_ADMIN_PASSWORD "$program" -config "$state/config.json" >"$scratch/log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    grep -q "listening on 127.0.0.1:$port (dry_run=true)" "$scratch/log" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  health=$(curl -sS --max-time 5 "http://127.0.0.1:$port/healthz" 2>&1) || true
  grep -q '"ok":true' <<<"$health" || fail "GET /healthz answered '$health'; log: $(cat "$scratch/log")"
  password_file=$state/initial_admin_password
  if [ -f "$password_file" ]; then
    [ "$(stat -c %a "$password_file")" = 600 ] || fail "initial_admin_password has mode $(stat -c %a "$password_file")"
    if [ ! -s "$password_file" ] || grep -qF -f "$password_file" "$scratch/log"; then
      fail "the initial password is empty or appears in the log"
    fi
  else
    fail "no initial_admin_password beside the configuration"
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
fi

echo "package: $deb"
echo "Depends: $depends"
echo "exposure of kestrune.service: $score"
if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
