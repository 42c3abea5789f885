#!/usr/bin/env bash
# An upgrade from the earlier release, package to package: that release,
# built from its own commit and taken from its own Debian package, is
# killed before each step of a move that changes a file (strace stops it
# at the system call), a writer then adds a new message, and this build's
# package runs once over the same spools. Every message must come out
# whole, once under its name, with nothing of the earlier release left in
# either spool: no retiring name, no lock file, no temporary or probe.
#   tests/upgrade_test.sh <build directory>
# Exits 77 (skipped) where the earlier release's commit or strace is
# missing, and says why.
set -uo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
# The last release before the mover kept what it takes in a folder of its own.
earlier_commit=cd61fda
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

if ! command -v strace >/dev/null; then
  echo "skipped: strace is not on this machine (scripts/install-deps installs it)"
  exit 77
fi
if ! git -C "$source_dir" cat-file -e "$earlier_commit^{commit}" 2>/dev/null; then
  echo "skipped: the earlier release's commit $earlier_commit is not in this clone's history"
  exit 77
fi

# package SOURCE BUILD ROOT: the program as SOURCE's Debian package installs
# it, unpacked under ROOT.
package() {
  local source="$1" where="$2" root="$3"
  cmake -S "$source" -B "$where" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPOOLPACER_BUILD_TESTS=OFF \
    -DSPOOLPACER_BUILD_BENCHMARKS=OFF >"$where.log" 2>&1 &&
    cmake --build "$where" --parallel "$(nproc)" --target spoolpacer >>"$where.log" 2>&1 &&
    (cd "$where" && cpack -G DEB -B "$where/package" >>"$where.log" 2>&1) &&
    dpkg-deb -x "$(ls "$where"/package/spoolpacer_*.deb)" "$root" || {
    cat "$where.log"
    echo "0 passed, 1 failed: cannot package $source"
    exit 1
  }
}
mkdir -p "$scratch/earlier-source"
git -C "$source_dir" archive "$earlier_commit" | tar -x -C "$scratch/earlier-source"
package "$scratch/earlier-source" "$scratch/earlier-build" "$scratch/earlier"
(cd "$build" && cpack -G DEB -B "$scratch/this-package" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log"
  echo "0 passed, 1 failed: cannot package this build"
  exit 1
}
dpkg-deb -x "$(ls "$scratch"/this-package/spoolpacer_*.deb)" "$scratch/this"
earlier="$scratch/earlier/usr/bin/spoolpacer"
this="$scratch/this/usr/bin/spoolpacer"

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

add_message() { # add_message SPOOL NAME
  printf 'Subject: %s\r\n' "$2" >"$1/in/$2.hdr.part"
  printf 'body of %s\r\n' "$2" >"$1/in/$2.eml"
  mv "$1/in/$2.hdr.part" "$1/in/$2.hdr"
  touch -d '-2 minutes' "$1/in/$2.hdr" "$1/in/$2.eml"
}

# run_until_status BINARY SPOOL LOG [strace options...]: one cycle, ended
# after its status line, or wherever strace kills it first.
run_until_status() {
  local binary="$1" spool="$2" log="$3"
  shift 3
  if [ $# -gt 0 ]; then
    timeout -s KILL 20 strace -f -qq -o /dev/null "$@" \
      "$binary" "i=$spool/in" "o=$spool/out" d=0 >"$log.out" 2>"$log.err" &
  else
    timeout -s KILL 20 "$binary" "i=$spool/in" "o=$spool/out" d=0 >"$log.out" 2>"$log.err" &
  fi
  local pid=$!
  for _ in $(seq 1 200); do
    grep -q '^Queue' "$log.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # The program itself, where strace went first.
  pkill -KILL -f "^$binary i=$spool/in " 2>/dev/null
}

# The steps: each system call of the earlier release that changes a file,
# as often as one move makes it (counted on a move that is not stopped).
mkdir -p "$scratch/count/in" "$scratch/count/out"
add_message "$scratch/count" A
calls="rename,renameat,renameat2,link,linkat,unlink,unlinkat,fsync,fdatasync,fchmod,utimensat,write"
strace -f -qq -o "$scratch/count.trace" -e trace="$calls" \
  "$earlier" "i=$scratch/count/in" "o=$scratch/count/out" d=0 >"$scratch/count.out" 2>&1 &
counter=$!
for _ in $(seq 1 200); do grep -q '^Queue' "$scratch/count.out" 2>/dev/null && break; sleep 0.05; done
{
  kill -KILL "$counter"
  wait "$counter"
} 2>/dev/null
pkill -KILL -f "^$earlier i=$scratch/count/in " 2>/dev/null
steps=()
for call in ${calls//,/ }; do
  count=$(grep -c " $call(" "$scratch/count.trace")
  for k in $(seq 1 "$count"); do steps+=("$call:$k"); done
done
check "the earlier release moves a message when not stopped" \
  test -f "$scratch/count/out/A.hdr" -a -f "$scratch/count/out/A.eml"
check "its move has steps to stop it at (${#steps[@]})" test "${#steps[@]}" -ge 10

second_cycles=0
for step in "${steps[@]}"; do
  call="${step%:*}"
  k="${step#*:}"
  spool="$scratch/at-$call-$k"
  mkdir -p "$spool/in" "$spool/out"
  add_message "$spool" A
  run_until_status "$earlier" "$spool" "$spool/earlier" \
    -e trace="$call" -e inject="$call:signal=KILL:when=$k" 2>/dev/null
  # A writer goes on writing meanwhile.
  add_message "$spool" B
  run_until_status "$this" "$spool" "$spool/this" 2>/dev/null
  if ls "$spool/in" | grep -q '\.hdr$'; then
    # Waiting a cycle (a body the earlier release dated now, say): the
    # minute until the next one passes for the files, and it runs.
    touch -d '-2 minutes' "$spool"/in/*
    cat "$spool/this.err" >"$spool/this-first.err"
    run_until_status "$this" "$spool" "$spool/this" 2>/dev/null
    cat "$spool/this-first.err" "$spool/this.err" >"$spool/both.err"
    mv "$spool/both.err" "$spool/this.err"
    second_cycles=$((second_cycles + 1))
  fi
  for name in A B; do
    check "stopped before $call #$k: $name's header is published whole" \
      test "$(cat "$spool/out/$name.hdr" 2>/dev/null)" = "$(printf 'Subject: %s\r' "$name")"
    check "stopped before $call #$k: $name's body is published whole" \
      test "$(cat "$spool/out/$name.eml" 2>/dev/null)" = "$(printf 'body of %s\r' "$name")"
  done
  left_in=$(ls -A "$spool/in" | grep -v '^\.spoolpacer-keep-')
  left_out=$(ls -A "$spool/out" | grep -v -x -e A.hdr -e A.eml -e B.hdr -e B.eml |
    grep -v '^\.spoolpacer-keep-')
  check "stopped before $call #$k: nothing is left in the input (${left_in//$'\n'/ })" \
    test -z "$left_in"
  check "stopped before $call #$k: nothing is left in the output (${left_out//$'\n'/ })" \
    test -z "$left_out"
  check "stopped before $call #$k: this release ran its cycle" grep -q '^Queue' "$spool/this.out"
  if [ -s "$spool/this.err" ]; then
    echo "stopped before $call #$k, this release said: $(cat "$spool/this.err")"
  fi
done

echo "figure: upgrade: the earlier release stopped at ${#steps[@]} steps of a move;" \
  "$second_cycles waited a cycle"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
