#!/usr/bin/env bash
# The real spoolpacer.exe under Wine, as a Windows administrator meets it:
# the command-line table, a paced move of both pair kinds with the marker
# line removed, a skipped message, a second mover refused, Ctrl+C during the
# pause and during a cycle, a second Ctrl+C, an error in a cycle, and kills
# in the middle of moves with every message whole afterwards.
#   tests/windows/end_to_end.sh <spoolpacer.exe> <the build's version>
# Paths are given in Windows form (Z:\...), and the console's lines end in
# CR LF, as the runtime's text mode writes them.
set -uo pipefail
exe="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
version="$2"
here="$(cd "$(dirname "$0")" && pwd)"
wine_run="$here/../../scripts/wine-run"
. "$here/keep_services.sh"
scratch="$(mktemp -d)"
trap 'kill -KILL $(jobs -p) 2>/dev/null' EXIT
results="$scratch/results"
: >"$results"

check() { # check "what" command...: one line per check into the results
  local what="$1"
  shift
  if "$@"; then echo "ok $what" >>"$results"; else echo "FAILED $what" >>"$results"; fi
}
win() { local path="${1//\//\\}"; echo "Z:$path"; }  # Wine's Z: is the Linux root
# entries SPOOL: the names in SPOOL, the mover's keeping left out where it
# holds nothing but its locks.
entries() {
  ls -A "$1" | while IFS= read -r name; do
    case "$name" in
      .spoolpacer-keep-*)
        [ -z "$(find "$1/$name" -mindepth 1 ! -type d ! -name input.lock ! -name publishing.lock \
          ! -name input.holder ! -name idle)" ] &&
          continue
        ;;
    esac
    printf '%s\n' "$name"
  done
}
# same FILE TEXT: the file holds exactly TEXT, byte for byte.
same() { cmp -s "$1" <(printf '%s' "$2"); }
usage=$'Spoolpacer says Hi!\r\nThis utility smoothly moves messages from the <input directory> to the <output directory>\r\nafter they have waited <delay> minutes.\r\n\r\nUse: \r\n\r\nSpoolpacer i=<input directory> o=<output directory> [d=<delay> 30]\r\n\r\n'
notice=$'SIGINT Received. Be patient. Shutting down at the end of this cycle.\r\n'

# add_pair DIR STEM BODY: an eligible pair, the header with a marker line.
add_pair() {
  printf 'From: %s\r\ndecludeWt: 9\r\nTo: b\r\n' "$2" >"$1/$2.hdr"
  printf '%s' "$3" >"$1/$2.eml"
  touch -d '-5 minutes' "$1/$2.hdr" "$1/$2.eml"
}
# start NAME ARGS...: the program in the background, its streams in files.
start() {
  local name="$1"
  shift
  # A background job of a script starts with SIGINT ignored; the program
  # must meet Ctrl+C as it would at a console.
  env --default-signal=INT "$wine_run" "$exe" "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  echo $! >"$scratch/$name.pid"
}
pid_of() { cat "$scratch/$1.pid"; }
wait_for() { # wait_for FILE TEXT SECONDS
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
finish() { # finish NAME SECONDS: waits for the end, the status into NAME.status
  local pid
  pid=$(pid_of "$1")
  local deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo $? >"$scratch/$1.status"
}

# 1. The command-line table.
table() {
  local n=0
  while IFS='|' read -r args want_out want_err want_status; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    "$wine_run" "$exe" $args >"$scratch/t$n.out" 2>"$scratch/t$n.err"
    local status=$?
    local expected_out="$usage"
    [ "$want_out" = usage ] || printf -v expected_out '%b' "${want_out/VERSION/$version}"
    check "command line '$args': standard output" same "$scratch/t$n.out" "$expected_out"
    check "command line '$args': standard error" same "$scratch/t$n.err" "$want_err"
    check "command line '$args': status $want_status" test "$status" -eq "$want_status"
  done <<'EOF'
|usage|Bad Command Line|1
I=in o=out|usage|Unrecognized Parameter: I=in|1
i=in d=x o=out||stoi|1
i=in d=5|usage|Missing Parameter: o=<output directory>|1
--version|spoolpacer VERSION\r\n||0
EOF
  # The start-up code expands wildcards against file names; an argument
  # that matches nothing is passed on as it is.
  mkdir -p "$scratch/glob"
  : >"$scratch/glob/I=zz"
  (cd "$scratch/glob" && "$wine_run" "$exe" 'I=*' o=out >../glob1.out 2>../glob1.err)
  check "a wildcard argument is expanded" same "$scratch/glob1.err" "Unrecognized Parameter: I=zz"
  (cd "$scratch/glob" && "$wine_run" "$exe" 'Q=?' o=out >../glob2.out 2>../glob2.err)
  check "a wildcard that matches nothing is passed on" same "$scratch/glob2.err" \
    "Unrecognized Parameter: Q=?"
}

# 2. A paced cycle: both pair kinds, a skipped message, a second mover
# refused, the same directory refused, then Ctrl+C during the pause.
paced() {
  local dir="$scratch/paced"
  mkdir -p "$dir/in" "$dir/out"
  add_pair "$dir/in" a "body a"
  printf 'decludeWt: kept\r\n' >"$dir/in/Q7.smd"
  printf 'data' >"$dir/in/d7.smd"
  touch -d '-5 minutes' "$dir/in/Q7.smd" "$dir/in/d7.smd"
  printf 'H\r\n' >"$dir/in/lonely.hdr"
  touch -d '-5 minutes' "$dir/in/lonely.hdr"
  local in out
  in="$(win "$dir/in")"
  out="$(win "$dir/out")"
  local began=$SECONDS
  start paced "i=$in" "o=$out" d=0
  wait_for "$scratch/paced.out" "Queue:" 60
  local took=$((SECONDS - began))
  check "paced: status line" same "$scratch/paced.out" $'Queue: 3 Processed: 2\r\n'
  check "paced: two moves take their two one-second pauses" test "$took" -ge 2
  check "paced: the skipped message is warned about" same "$scratch/paced.err" \
    "Warning: skipped message $in\\lonely.hdr: Cannot read $in\\lonely.eml: No such file or directory"$'\r\n'
  check "paced: marker line removed" same "$dir/out/a.hdr" $'From: a\r\nTo: b\r\n'
  check "paced: body whole" same "$dir/out/a.eml" "body a"
  check "paced: queue-control file unchanged" same "$dir/out/Q7.smd" $'decludeWt: kept\r\n'
  check "paced: data file whole" same "$dir/out/d7.smd" "data"
  check "paced: only the skipped message is left" test "$(ls "$dir/in")" = "lonely.hdr"

  "$wine_run" "$exe" "i=$in\\." "o=$out" d=0 >"$scratch/second.out" 2>"$scratch/second.err"
  check "second mover: refused with status 1" test $? -eq 1
  check "second mover: says why" same "$scratch/second.err" \
    "Input directory is in use by another spoolpacer: $in\\."
  "$wine_run" "$exe" "i=$out" "o=$out\\" d=0 >"$scratch/same.out" 2>"$scratch/same.err"
  check "same directory: refused with status 1" test $? -eq 1
  check "same directory: says why (naming the folder as used)" same "$scratch/same.err" \
    "Input and output directory are the same: $out"

  kill -INT "$(pid_of paced)"
  wait_for "$scratch/paced.out" "SIGINT Received" 10
  local interrupted=$SECONDS
  finish paced 90
  check "interrupt in the pause: the notice at once, the rest of the pause, then the stop" \
    same "$scratch/paced.out" $'Queue: 3 Processed: 2\r\n'"$notice"'Shutting down...'
  check "interrupt in the pause: status 0" test "$(cat "$scratch/paced.status")" -eq 0
  check "interrupt in the pause: the pause was not cut short" test $((SECONDS - interrupted)) -ge 40
}

# 3. Ctrl+C during a cycle: the cycle finishes with all its moves.
in_cycle() {
  local dir="$scratch/cycle"
  mkdir -p "$dir/in" "$dir/out"
  for stem in m1 m2 m3 m4; do add_pair "$dir/in" "$stem" "body $stem"; done
  # A body whose access differs from what a new file in the output gets is
  # copied there, not linked. Wine keeps no access control lists but makes
  # one up from the Unix permissions, so other permissions than the umask
  # gives a new file make it differ.
  if [ $(($(umask) & 4)) -eq 0 ]; then chmod o-r "$dir/in/m4.eml"; else chmod o+r "$dir/in/m4.eml"; fi
  local linked copied
  linked="$(stat -c %i "$dir/in/m1.eml")"
  copied="$(stat -c %i "$dir/in/m4.eml")"
  start cycle "i=$(win "$dir/in")" "o=$(win "$dir/out")" d=0
  local deadline=$((SECONDS + 60))
  while [ -z "$(ls "$dir/out")" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -INT "$(pid_of cycle)"
  finish cycle 100
  check "interrupt in a cycle: the cycle finishes, then its pause, then the stop" \
    same "$scratch/cycle.out" "$notice"$'Queue: 4 Processed: 4\r\nShutting down...'
  check "interrupt in a cycle: status 0" test "$(cat "$scratch/cycle.status")" -eq 0
  check "interrupt in a cycle: every message moved" test "$(ls "$dir/out" | wc -l)" -eq 8
  check "access: a body with a new file's access is linked" \
    test "$(stat -c %i "$dir/out/m1.eml")" = "$linked"
  check "access: a body with access of its own is copied" \
    test "$(stat -c %i "$dir/out/m4.eml")" != "$copied"
  check "access: ... and has a new file's" test "$(stat -c %a "$dir/out/m4.eml")" = \
    "$(printf '%o' $((0666 & ~$(umask))))"
}

# 4. A second Ctrl+C ends the program at once; 5. an error ends a cycle.
second_and_error() {
  local dir="$scratch/second"
  mkdir -p "$dir/in" "$dir/out"
  start twice "i=$(win "$dir/in")" "o=$(win "$dir/out")"
  wait_for "$scratch/twice.out" "Queue:" 60
  kill -INT "$(pid_of twice)"
  wait_for "$scratch/twice.out" "SIGINT Received" 10
  kill -INT "$(pid_of twice)"
  local began=$SECONDS
  finish twice 30
  check "second interrupt: ends at once" test $((SECONDS - began)) -le 10
  check "second interrupt: no orderly stop" sh -c "! grep -q 'Shutting down[.][.][.]' '$scratch/twice.out'"
  check "second interrupt: a status other than 0" test "$(cat "$scratch/twice.status")" -ne 0

  add_pair "$dir/in" kept "body"
  "$wine_run" "$exe" "i=$(win "$dir/in")" "o=$(win "$dir/missing")" d=0 \
    >"$scratch/error.out" 2>"$scratch/error.err"
  check "error in a cycle: status 1" test $? -eq 1
  check "error in a cycle: the reason on standard error" grep -qE \
    "^Cannot keep messages in Z:.*\\\\missing: No such file or directory$" "$scratch/error.err"
  check "error in a cycle: nothing on standard output" test ! -s "$scratch/error.out"
  check "error in a cycle: the message stays" test -f "$dir/in/kept.eml" -a -f "$dir/in/kept.hdr"
}

# 6. Killed in the middle of moves, then run again: every message whole.
kills() {
  local dir="$scratch/kills"
  mkdir -p "$dir/in" "$dir/out" "$dir/expected"
  for i in $(seq 1 12); do
    head -c $((8 << 20)) /dev/urandom >"$dir/expected/m$i.eml"
    cp "$dir/expected/m$i.eml" "$dir/in/m$i.eml"
    printf 'From: %s\r\ndecludeWt: 1\r\n' "$i" >"$dir/in/m$i.hdr"
    printf 'From: %s\r\n' "$i" >"$dir/expected/m$i.hdr"
    touch -d '-5 minutes' "$dir/in/m$i.hdr" "$dir/in/m$i.eml"
  done
  local cut=0
  for kill in 1 2 3 4 5; do
    start kill "i=$(win "$dir/in")" "o=$(win "$dir/out")" d=0
    # Into a move: as soon as a temporary appears, or at a random moment.
    local deadline=$((SECONDS + 10))
    if [ $((kill % 2)) -eq 1 ]; then
      while ! ls -A "$dir/out" | grep -q '^\.spoolpacer-.*\.tmp$' && [ $SECONDS -lt $deadline ]; do :; done
    else
      sleep "$((1 + RANDOM % 3)).$((RANDOM % 10))"
    fi
    kill -KILL "$(pid_of kill)"
    wait "$(pid_of kill)" 2>/dev/null
    for f in "$dir"/out/m*; do
      [ -e "$f" ] || continue
      cmp -s "$f" "$dir/expected/$(basename "$f")" || echo "partial $(basename "$f")" >>"$scratch/partial"
    done
    # Part-way: a temporary, or a message with files on both sides, or
    # with only one of its files published.
    local partway=0
    ls -A "$dir/out" | grep -q '\.tmp$' && partway=1
    for i in $(seq 1 12); do
      local here_in=0 here_out=0
      [ -e "$dir/in/m$i.hdr" ] || [ -e "$dir/in/m$i.eml" ] && here_in=1
      [ -e "$dir/out/m$i.hdr" ] || [ -e "$dir/out/m$i.eml" ] && here_out=1
      [ $here_in -eq 1 ] && [ $here_out -eq 1 ] && partway=1
      [ -e "$dir/out/m$i.eml" ] && [ ! -e "$dir/out/m$i.hdr" ] && partway=1
    done
    cut=$((cut + partway))
  done
  check "kills: nothing partial under a final name after any kill" test ! -e "$scratch/partial"
  # A move cut short is finished from the mover's keeping; one that was
  # given up and put back waits out its 5 quiet seconds, as a file its
  # writer just wrote would.
  sleep 6
  start drain "i=$(win "$dir/in")" "o=$(win "$dir/out")" d=0
  wait_for "$scratch/drain.out" "Queue:" 60
  kill -KILL "$(pid_of drain)"
  wait "$(pid_of drain)" 2>/dev/null
  local lost=0
  for i in $(seq 1 12); do
    for f in "m$i.hdr" "m$i.eml"; do cmp -s "$dir/out/$f" "$dir/expected/$f" || lost=$((lost + 1)); done
  done
  check "kills: every message whole in the output afterwards" test "$lost" -eq 0
  check "kills: the input is empty afterwards" test -z "$(entries "$dir/in")"
  echo "figure: windows: 5 kills under Wine, $cut caught a move part-way, $lost files lost" >>"$results"
}

# 7. Names as the file system holds them: scripts no ANSI code page can
# spell, a name that code page would have turned into another file's (A1),
# and input and output folders beyond the classic 260-character limit. Each
# moves, in one cycle, named correctly on the console.
names() {
  local dir="$scratch/names"
  local long
  long="$dir/$(printf 'x%.0s' $(seq 1 140))/$(printf 'y%.0s' $(seq 1 140))"
  mkdir -p "$dir/in" "$dir/out" "$long/in" "$long/out"
  # No emoji: Wine 8 reads such names but drops characters beyond the
  # Basic Multilingual Plane from the names it creates (an emoji name comes
  # out as its other characters alone), which Windows does not.
  local stems=(邮件 Ωμέγα Письмо plain A1 Ā1 ñandú)
  for stem in "${stems[@]}"; do add_pair "$dir/in" "$stem" "body of $stem"; done
  add_pair "$long/in" deep "deep body"
  start names "i=$(win "$dir/in")" "o=$(win "$dir/out")" d=0
  start long "i=$(win "$long/in")" "o=$(win "$long/out")" d=0
  check "names: all moved in one cycle" wait_for "$scratch/names.out" "Queue: 7 Processed: 7" 60
  check "long folders: moved" wait_for "$scratch/long.out" "Queue: 1 Processed: 1" 60
  kill -KILL "$(pid_of names)" "$(pid_of long)" 2>/dev/null
  for stem in "${stems[@]}"; do
    check "names: $stem whole in the output" same "$dir/out/$stem.eml" "body of $stem"
  done
  check "names: no warning" test ! -s "$scratch/names.err"
  check "long folders: the body whole" same "$long/out/deep.eml" "deep body"
  # A young message of such a name is no error either, and says nothing.
  mkdir -p "$dir/young"
  printf 'H\r\n' >"$dir/young/邮件.hdr"
  start young "i=$(win "$dir/young")" "o=$(win "$dir/out")" d=0
  check "names: a young one waits quietly" wait_for "$scratch/young.out" "Queue: 1, none eligible." 60
  kill -KILL "$(pid_of young)" 2>/dev/null
  check "names: a young one is no error" test ! -s "$scratch/young.err"
  # Warnings name such a file as it is called.
  mkdir -p "$dir/warn"
  printf 'H\r\n' >"$dir/warn/Ωμέγα.hdr"
  touch -d '-5 minutes' "$dir/warn/Ωμέγα.hdr"
  start warn "i=$(win "$dir/warn")" "o=$(win "$dir/out")" d=0
  wait_for "$scratch/warn.out" "Queue:" 60
  kill -KILL "$(pid_of warn)" 2>/dev/null
  # Wine lists its folders case-sensitively and opens them folding case, as
  # Samba and WSL folders are: made from the Linux side, X and x are two
  # messages, and x.eml in the output would reach X.eml.
  mkdir -p "$dir/case" "$dir/caseout"
  add_pair "$dir/case" X "X's body"
  add_pair "$dir/case" x "x's body"
  start case "i=$(win "$dir/case")" "o=$(win "$dir/caseout")" d=0
  wait_for "$scratch/case.out" "Queue:" 60
  kill -KILL "$(pid_of case)" 2>/dev/null
  check "case: one moved, one skipped" grep -q "Queue: 2 Processed: 1" "$scratch/case.out"
  check "case: the skip says why" grep -q "name differs only in case" "$scratch/case.err"
  local moved
  moved=$(cd "$dir/caseout" && ls ./*.eml | sed 's|./||; s|\.eml||')
  check "case: the one moved is whole and its own" same "$dir/caseout/$moved.eml" "$moved's body"
  check "case: the other stays whole in the input" test "$(ls "$dir/case" | wc -l)" -eq 2
  check "names: a warning names the file in UTF-8" grep -q 'warn\\Ωμέγα\.eml: No such file' \
    "$scratch/warn.err"
}

# 8. As a Windows service, under Wine's Service Control Manager, set up with
# the README's lines (a quoted image path, its own account, the failure
# actions, the grants and the Event Log source): started, it moves a
# message and reports running, stops in order with exit code 0, and a bad
# command line ends it with the service-specific code 1; deleted, it is
# gone.
service() {
  local dir="$scratch/service"
  mkdir -p "$dir/in" "$dir/out"
  add_pair "$dir/in" s "service body"
  local name="SpoolpacerTest$$"
  local image
  image="\"$(win "$exe")\" i=$(win "$dir/in") o=$(win "$dir/out") d=0"
  sc_run() { timeout 60 "$wine_run" sc "$@" 2>&1 | tr -d '\r'; }
  # until_stopped FILE: queries the service into FILE until it has stopped.
  until_stopped() {
    local deadline=$((SECONDS + 60))
    while [ $SECONDS -lt $deadline ]; do
      sc_run query "$name" >"$1"
      grep -q "STATE *: 1 *STOPPED" "$1" && return 0
      sleep 0.5
    done
    return 1
  }
  keep_services_start "$dir"
  local source="HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$name"
  set_up() {
    sc_run create "$name" start= auto obj= "NT SERVICE\\$name" binPath= "$image" &&
      sc_run failure "$name" reset= 86400 actions= restart/30000 &&
      "$wine_run" icacls "$(win "$dir/in")" /grant "NT SERVICE\\$name:(OI)(CI)M" &&
      "$wine_run" icacls "$(win "$dir/out")" /grant "NT SERVICE\\$name:(OI)(CI)M" &&
      "$wine_run" reg add "$source" /v EventMessageFile /d "$(win "$exe")" &&
      "$wine_run" reg add "$source" /v TypesSupported /t REG_DWORD /d 7
  } >"$scratch/sc-set-up" 2>&1
  check "service: the README's set-up lines succeed" set_up
  # Wine's sc knows neither failureflag nor sidtype (and keeps failure
  # actions nowhere).
  sc_run failureflag "$name" 1 >/dev/null
  sc_run sidtype "$name" unrestricted >/dev/null
  sc_run start "$name" >"$scratch/sc-start"
  check "service: moves a message" wait_for_file "$dir/out/s.hdr" 60
  check "service: the body whole" same "$dir/out/s.eml" "service body"
  sc_run query "$name" >"$scratch/sc-running"
  check "service: reports running" grep -q "STATE *: 4 *RUNNING" "$scratch/sc-running"
  add_pair "$dir/in" t "second body"
  sc_run stop "$name" >/dev/null
  check "service: stops in order" until_stopped "$scratch/sc-stopped"
  check "service: exit code 0" grep -q "WIN32_EXIT_CODE *: 0 " "$scratch/sc-stopped"
  whole_somewhere() {
    { [ -f "$dir/in/t.hdr" ] && same "$dir/in/t.eml" "second body"; } ||
      { [ -f "$dir/out/t.hdr" ] && same "$dir/out/t.eml" "second body"; }
  }
  check "service: a message arriving meanwhile is whole in one place" whole_somewhere
  sc_run delete "$name" >/dev/null
  check "service: deleted, it is gone" sh -c "! '$wine_run' sc query '$name' >/dev/null 2>&1"

  sc_run create "$name" binPath= "\"$(win "$exe")\" i=$(win "$dir/in")" >/dev/null
  sc_run start "$name" >/dev/null
  check "service: a bad command line stops it" until_stopped "$scratch/sc-bad"
  check "service: ... with a service-specific error" \
    grep -q "WIN32_EXIT_CODE *: 1066 " "$scratch/sc-bad"
  check "service: ... whose code is the exit status 1" grep -q "SERVICE_EXIT_CODE *: 1 " "$scratch/sc-bad"
  sc_run delete "$name" >/dev/null
  "$wine_run" reg delete "$source" /f >/dev/null 2>&1
  keep_services_stop
}
# 8. Folders however an administrator writes them: the long form with a
# trailing backslash or with slashes, a trailing dot (which the system
# drops), and a name in another script under code page 932, whose second
# byte of a character may be a backslash.
folders() {
  local dir="$scratch/folders"
  local n=0
  moves() { # moves WHAT INPUT-DIR OUTPUT-DIR I= O= [env...]: one message moves
    local what="$1" input="$2" output="$3" i="$4" o="$5"
    shift 5
    n=$((n + 1))
    mkdir -p "$input" "$output"
    add_pair "$input" "m$n" "body $n"
    env "$@" --default-signal=INT "$wine_run" "$exe" "i=$i" "o=$o" d=0 \
      >"$scratch/folder$n.out" 2>"$scratch/folder$n.err" &
    local pid=$!
    check "folders, $what: the message moves" wait_for "$scratch/folder$n.out" \
      "Queue: 1 Processed: 1" 60
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    check "folders, $what: its body whole in the output" same "$output/m$n.eml" "body $n"
    check "folders, $what: nothing left in the input" test -z "$(entries "$input")"
    check "folders, $what: no warning or error" test ! -s "$scratch/folder$n.err"
  }
  local long='\\?\Z:'"${dir//\//\\}"
  moves "long form, trailing backslashes" "$dir/l1/in" "$dir/l1/out" \
    "$long\\l1\\in\\" "$long\\l1\\out\\"
  moves "long form, slashes" "$dir/l2/in" "$dir/l2/out" \
    '\\?\Z:'"$dir/l2/in" '\\?\Z:'"$dir/l2/out"
  moves "a trailing dot" "$dir/d/in" "$dir/d/out" "$(win "$dir/d/in.")" "$(win "$dir/d/out.")"
  if locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
    moves "code page 932" "$dir/ソ" "$dir/出力" "$(win "$dir/ソ")" "$(win "$dir/出力")" \
      LC_ALL=ja_JP.UTF-8
  else
    # Wine makes the command line from the Linux one in the locale's
    # character set: without the locale there is none to read it in.
    echo "FAILED folders: code page 932 needs the ja_JP.UTF-8 locale (scripts/install-windows-deps)" \
      >>"$results"
  fi
}
wait_for_file() { # wait_for_file FILE SECONDS
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    [ -f "$1" ] && return 0
    sleep 0.2
  done
  return 1
}

table
service
names &
paced &
in_cycle &
second_and_error
folders &
kills
wait

grep -v '^ok ' "$results"
passed=$(grep -c '^ok ' "$results")
failed=$(grep -c '^FAILED ' "$results")
echo "windows end to end: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
