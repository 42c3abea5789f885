#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, unpacks it into
# a scratch root, and checks what a new user gets: every file in place, the
# same program as the build's, a manual that renders cleanly, a unit file that
# systemd accepts.
#   tests/package_test.sh <build directory> <the build's version> <its Debian version>
set -uo pipefail
build="$(cd "$1" && pwd)"
version="$2"
package_version="$3"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
check() { # check "what" command...
  local what="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}

(cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log"
  echo "0 passed, 1 failed"
  exit 1
}
deb=$(ls "$scratch"/package/spoolpacer_*.deb)
root="$scratch/root"
dpkg-deb -x "$deb" "$root"

for file in usr/bin/spoolpacer usr/share/man/man1/spoolpacer.1.gz \
  usr/lib/systemd/system/spoolpacer@.service usr/share/doc/spoolpacer/README.md \
  usr/share/doc/spoolpacer/example.conf usr/share/doc/spoolpacer/reliability.md \
  usr/share/doc/spoolpacer/copyright usr/share/doc/spoolpacer/changelog.gz; do
  check "package holds $file" test -f "$root/$file"
done
check "the program is executable" test -x "$root/usr/bin/spoolpacer"
check "the package is this build" test "$(dpkg-deb -f "$deb" Version)" = "$package_version"
check "so is its program" test "$("$root/usr/bin/spoolpacer" --version)" = "spoolpacer $version"
check "the package depends on the libraries the program links, and on no Boost" \
  sh -c "dpkg-deb -f '$deb' Depends | grep -q libacl1 && dpkg-deb -f '$deb' Depends | grep -q libsystemd0 && ! dpkg-deb -f '$deb' Depends | grep -q boost"
# Lintian finds no error and no warning (information tags are allowed).
if command -v lintian >/dev/null; then
  lintian --allow-root "$deb" >"$scratch/lintian.log" 2>&1
  check "lintian reports no errors or warnings" sh -c "! grep -E '^(E|W): ' '$scratch/lintian.log'"
  grep -E '^[EW]: ' "$scratch/lintian.log"
else
  echo "FAILED: lintian is not on this machine"
  failed=$((failed + 1))
fi

# The unpacked program behaves as the build's: usage text, and one real cycle.
run_capture() { # run_capture BINARY OUTDIR ARGS...: stdout, stderr and status into OUTDIR
  local binary="$1" out="$2"
  shift 2
  mkdir -p "$out"
  "$binary" "$@" >"$out/stdout" 2>"$out/stderr"
  echo $? >"$out/status"
}
run_capture "$build/spoolpacer" "$scratch/usage-build" x
run_capture "$root/usr/bin/spoolpacer" "$scratch/usage-package" x
check "the usage text matches the build's" diff -r "$scratch/usage-build" "$scratch/usage-package"
check "the usage text is the program's" grep -q "Spoolpacer says Hi!" "$scratch/usage-package/stdout"

one_cycle() { # one_cycle BINARY SPOOL: moves the spool's messages, stops after the status line
  local binary="$1" spool="$2"
  mkdir -p "$spool/in" "$spool/out"
  printf 'From: a\r\ndecludeWt: 7\r\nTo: b\r\n' >"$spool/in/m1.hdr"
  printf 'body\r\n' >"$spool/in/m1.eml"
  printf 'control' >"$spool/in/q2.smd"
  printf 'data' >"$spool/in/d2.smd"
  touch -d '-2 minutes' "$spool/in/m1.hdr" "$spool/in/m1.eml" "$spool/in/q2.smd" "$spool/in/d2.smd"
  "$binary" "i=$spool/in" "o=$spool/out" d=0 >"$spool/stdout" 2>"$spool/stderr" &
  local pid=$!
  for _ in $(seq 1 100); do grep -q Queue "$spool/stdout" && break; sleep 0.1; done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  (cd "$spool/out" && for f in *; do echo "== $f"; cat "$f"; echo; done) >"$spool/delivered"
}
one_cycle "$build/spoolpacer" "$scratch/cycle-build"
one_cycle "$root/usr/bin/spoolpacer" "$scratch/cycle-package"
check "a cycle prints the same status line" \
  diff "$scratch/cycle-build/stdout" "$scratch/cycle-package/stdout"
check "a cycle delivers the same files" \
  diff "$scratch/cycle-build/delivered" "$scratch/cycle-package/delivered"
check "a cycle moves both messages" grep -qx "Queue: 2 Processed: 2" "$scratch/cycle-package/stdout"
check "the input directory holds nothing but the mover's keeping afterwards" \
  test -z "$(ls -A "$scratch/cycle-package/in" | grep -v '^\.spoolpacer-keep-')"
check "the keeping holds no file but its lock, its holder's name (and the next message's record, idle)" \
  test -z "$(find "$scratch"/cycle-package/in/.spoolpacer-keep-* -mindepth 1 ! -type d \
    ! -name input.lock ! -name input.holder ! -name idle)"

# The manual renders without a single warning.
manual="$scratch/spoolpacer.1"
gzip -dc "$root/usr/share/man/man1/spoolpacer.1.gz" >"$manual"
check "groff renders the manual without warnings" \
  sh -c "groff -man -Tutf8 -ww -z '$manual' 2>&1 | (! grep .)"
if command -v man >/dev/null; then
  check "man renders the manual" sh -c "man -l '$manual' 2>/dev/null | grep -q 'paced'"
fi

# systemd accepts the unit. verify needs an instance and a program that
# exists, so it checks a copy that points at the unpacked one.
unit="$root/usr/lib/systemd/system/spoolpacer@.service"
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$scratch/units"
  sed "s|/usr/bin/spoolpacer|$root/usr/bin/spoolpacer|" "$unit" >"$scratch/units/spoolpacer@relay.service"
  check "systemd-analyze verify accepts the unit" sh -c \
    "systemd-analyze verify --man=no '$scratch/units/spoolpacer@relay.service' 2>&1 | (! grep .)"
  exposure=$(systemd-analyze security --offline=true "$scratch/units/spoolpacer@relay.service" 2>&1 |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  echo "figure: package: systemd-analyze security exposure of an instance: ${exposure:-unknown}"
  check "the unit's exposure is at most 1.0" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 1.0) }'
else
  echo "systemd-analyze is not on this machine: checking the unit's keys by reading it"
fi
for key in 'EnvironmentFile=/etc/spoolpacer/%i.conf' 'KillSignal=SIGINT' 'Restart=always' \
  'StartLimitIntervalSec=0' 'Type=notify' 'WatchdogSec=' 'User=spoolpacer' \
  'ProtectSystem=strict' 'NoNewPrivileges=yes' 'PrivateTmp=yes' 'TimeoutStopSec=' \
  'ReadWritePaths=' 'ExecStart=/usr/bin/spoolpacer "i=${INPUT}" "o=${OUTPUT}" "d=${DELAY}"'; do
  check "the unit sets $key" grep -qF "$key" "$unit"
done

# Installed for real, the maintainer scripts make the service's account, and
# removal stops and disables every instance. Needs root, and is left out on a
# machine where spoolpacer is installed already, which it would remove.
if dpkg-query -W -f='${Status}' spoolpacer 2>/dev/null | grep -q "install ok installed"; then
  echo "spoolpacer is installed on this machine: the maintainer scripts are not tried"
elif [ "$(id -u)" -eq 0 ]; then
  if dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    check "installing makes the system user spoolpacer" sh -c "getent passwd spoolpacer >/dev/null"
    check "installing makes the group spoolpacer" sh -c "getent group spoolpacer >/dev/null"
    check "the user has no login shell" sh -c \
      "getent passwd spoolpacer | cut -d: -f7 | grep -qE '(nologin|false)$'"
    wants=/etc/systemd/system/multi-user.target.wants
    mkdir -p "$wants"
    ln -sf /usr/lib/systemd/system/spoolpacer@.service "$wants/spoolpacer@packagetest.service"
    dpkg -r spoolpacer >>"$scratch/dpkg.log" 2>&1
    check "removal disables every instance" test ! -e "$wants/spoolpacer@packagetest.service"
    check "removal removes the program" test ! -e /usr/bin/spoolpacer
  else
    cat "$scratch/dpkg.log"
    echo "FAILED: the package does not install"
    failed=$((failed + 1))
  fi
else
  echo "not root: the maintainer scripts are not tried"
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
