#!/usr/bin/env bash
# What a Windows administrator downloads: the zip holds spoolpacer.exe, the
# README as text and the license; the MSI installs the program under
# Program Files and on the PATH, where a new command prompt finds it, and
# uninstalls without a trace; given INPUT and OUTPUT it installs the
# service, which moves mail, keeps its folders across an upgrade, and is
# stopped and removed by the uninstall. Under Wine, in the build's own
# prefix.
#   tests/windows/packages_test.sh <build directory> <the build's version>
set -uo pipefail
build="$(cd "$1" && pwd)"
version="$2"
here="$(cd "$(dirname "$0")" && pwd)"
wine_run="$here/../../scripts/wine-run"
. "$here/keep_services.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
check() {
  local what="$1"
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

(cd "$build" && cpack -G ZIP -B "$scratch/zip" >"$scratch/cpack.log" 2>&1) || cat "$scratch/cpack.log"
zip=$(ls "$scratch"/zip/spoolpacer-*-windows-x64.zip 2>/dev/null | head -n 1)
check "cpack makes the zip" test -n "$zip"
check "the zip is named by the build's version" test "$(basename "${zip:-none}")" = \
  "spoolpacer-$version-windows-x64.zip"
unzip -Z1 "${zip:-/dev/null}" 2>/dev/null | sort >"$scratch/zip.list"
check "the zip holds the program, the README and the license" \
  diff "$scratch/zip.list" <(printf 'LICENSE.txt\nREADME.txt\nspoolpacer.exe\n')
mkdir -p "$scratch/unzipped"
(cd "$scratch/unzipped" && unzip -q "${zip:-/dev/null}" 2>/dev/null)
crlf_text() { [ -s "$1" ] && ! grep -qv $'\r$' "$1"; }
check "the README is the Windows one" grep -q $'^Spoolpacer for Windows\r$' \
  "$scratch/unzipped/README.txt"
check "the README has CR LF line ends" crlf_text "$scratch/unzipped/README.txt"
check "the license has CR LF line ends" crlf_text "$scratch/unzipped/LICENSE.txt"
check "the zip's program has no debugging information" sh -c \
  "! x86_64-w64-mingw32-objdump -h '$scratch/unzipped/spoolpacer.exe' | grep -q debug_info"
check "the program needs no MinGW DLLs" sh -c \
  "! x86_64-w64-mingw32-objdump -p '$build/spoolpacer.exe' | grep -iE 'DLL Name: (libstdc|libgcc|libwinpthread)'"

msi="$build/spoolpacer.msi"
check "the MSI is built" test -f "$msi"
installed="${WINEPREFIX:?}/drive_c/Program Files/Spoolpacer"
path_value() {
  "$wine_run" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH |
    tr -d '\r' | sed -n 's/.*REG_EXPAND_SZ *//p'
}
path_value >"$scratch/path-before"
"$wine_run" msiexec /qn /i "Z:${msi//\//\\}"
check "msiexec installs it" test $? -eq 0
check "the program is under Program Files" test -f "$installed/spoolpacer.exe"
check "the MSI's program has no debugging information either" sh -c \
  "! x86_64-w64-mingw32-objdump -h '$installed/spoolpacer.exe' | grep -q debug_info"
path_value >"$scratch/path"
check "its folder is on the system PATH" grep -qF 'C:\Program Files\Spoolpacer' "$scratch/path"
"$wine_run" cmd /c "spoolpacer --version" >"$scratch/version" 2>/dev/null
check "a new command prompt finds it" grep -q "^spoolpacer [0-9]" "$scratch/version"
check "it is this build" test "$(tr -d '\r' <"$scratch/version")" = "spoolpacer $version"
check "without INPUT and OUTPUT it installs no service" \
  sh -c "! '$wine_run' sc query Spoolpacer >/dev/null 2>&1"
"$wine_run" msiexec /qn /x "Z:${msi//\//\\}"
check "msiexec uninstalls it" test $? -eq 0
check "the program is gone" test ! -e "$installed/spoolpacer.exe"
path_value >"$scratch/path"
check "the PATH is as before" sh -c "! grep -qF 'Spoolpacer' '$scratch/path'"
# Wine's uninstall leaves the ";" it appended; the prefix gets its PATH back
# exactly, so that a rerun in the same build starts where this one did.
"$wine_run" reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
  /t REG_EXPAND_SZ /d "$(cat "$scratch/path-before")" /f >/dev/null 2>&1

# The service. Its folders have a blank in their names, which the command
# line it is registered with must keep.
win() { local path="${1//\//\\}"; echo "Z:$path"; }
mail="$scratch/mail box"
mkdir -p "$mail/in" "$mail/out"
add_pair() { # add_pair STEM BODY: a message that has rested 40 minutes
  printf 'From: %s\r\ndecludeWt: 9\r\nTo: b\r\n' "$1" >"$mail/in/$1.hdr"
  printf '%s' "$2" >"$mail/in/$1.eml"
  touch -d '-40 minutes' "$mail/in/$1.hdr" "$mail/in/$1.eml"
}
within_30s() { # within_30s COMMAND...: COMMAND succeeds, at once or within 30 s
  local deadline=$((SECONDS + 30))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
moved() { # moved STEM BODY: the message arrived whole, within 30 s
  within_30s test -f "$mail/out/$1.hdr"
  cmp -s "$mail/out/$1.eml" <(printf '%s' "$2") && [ ! -e "$mail/in/$1.hdr" ]
}
in_state() { # in_state STATE: the service is in STATE (RUNNING, STOPPED)
  "$wine_run" sc query Spoolpacer 2>/dev/null | tr -d '\r' | grep -q "STATE *: [0-9] *$1"
}
absent() { ! "$wine_run" sc query Spoolpacer >/dev/null 2>&1; }
not() { ! "$@"; }
running() { within_30s in_state RUNNING; }
service_value() { # service_value NAME: from the service's registry key
  "$wine_run" reg query 'HKLM\System\CurrentControlSet\Services\Spoolpacer' /v "$1" 2>/dev/null |
    tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
install() { "$wine_run" msiexec /qn /i "$@" >/dev/null 2>&1; }
keep_services_start "$scratch"

install "Z:${msi//\//\\}" "INPUT=$(win "$mail/in")"
check "INPUT without OUTPUT is refused" test $? -ne 0
install "Z:${msi//\//\\}" "INPUT=$(win "$mail/in")\\" "OUTPUT=$(win "$mail/out")"
check "a trailing backslash is refused" test $? -ne 0
install "Z:${msi//\//\\}" "INPUT=$(win "$mail/none")" "OUTPUT=$(win "$mail/out")"
check "a folder that does not exist is refused" test $? -ne 0
install "Z:${msi//\//\\}" "INPUT=$(win "$mail/in")" "OUTPUT=$(win "$mail/out")" DELAY=5min
check "a DELAY that is not a whole number is refused" test $? -ne 0
check "... and nothing is installed" test ! -e "$installed/spoolpacer.exe"

add_pair a "first body"
install "Z:${msi//\//\\}" "INPUT=$(win "$mail/in")" "OUTPUT=$(win "$mail/out")"
check "msiexec installs the service" test $? -eq 0
check "the service is running" running
check "it moves a message whole" moved a "first body"
image="\"C:\\Program Files\\Spoolpacer\\spoolpacer.exe\" i=\"$(win "$mail/in")\" o=\"$(win "$mail/out")\" d=30"
check "its image path is quoted, with the folders and the delay" \
  test "$(service_value ImagePath)" = "$image"
check "it starts at boot" test "$(service_value Start)" = 0x2
check "it runs as its own account" test "$(service_value ObjectName)" = 'NT SERVICE\Spoolpacer'
check "its Event Log source reads the program's messages" sh -c "'$wine_run' reg query \
  'HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\Spoolpacer' /v EventMessageFile |
  grep -qF 'C:\\Program Files\\Spoolpacer\\spoolpacer.exe'"
# Wine neither keeps failure actions nor runs icacls: the package's rows are
# what can be checked here.
msiinfo export "$msi" MsiServiceConfigFailureActions | tr -d '\r' >"$scratch/failure"
check "the package restarts the service after 30 s on every failure" \
  grep -qP '^Restart\tSpoolpacer\t5\t86400\t\t\t1\t30000\tService$' "$scratch/failure"
msiinfo export "$msi" MsiServiceConfig | tr -d '\r' >"$scratch/config"
check "... also after a stop with an error of its own" \
  grep -qP '^FailureActionsOnErrors\tSpoolpacer\t5\t4\t1\tService$' "$scratch/config"
msiinfo export "$msi" CustomAction | tr -d '\r' >"$scratch/grants"
check "the package grants the account the two folders" sh -c \
  "grep -qF '\"[INPUT]\" /grant \"NT SERVICE\\Spoolpacer:(OI)(CI)M\"' '$scratch/grants' &&
   grep -qF '\"[OUTPUT]\" /grant \"NT SERVICE\\Spoolpacer:(OI)(CI)M\"' '$scratch/grants'"
check "... and takes the grants back with the service" sh -c \
  "grep -qF '\"[INPUT]\" /remove \"NT SERVICE\\Spoolpacer\"' '$scratch/grants' &&
   grep -qF '\"[OUTPUT]\" /remove \"NT SERVICE\\Spoolpacer\"' '$scratch/grants'"

# Another build of the package, as the build makes it.
build_msi() { # build_msi VERSION FILE
  (cd "$build" && wixl -a x64 -D Version="$1" -D Exe=msi/spoolpacer.exe -D Readme=README.txt \
    -D License=LICENSE.txt -o "$2" "$here/../../packaging/windows/spoolpacer.wxs" &&
    bash "$here/../../packaging/windows/finish-msi.sh" "$2")
}
property() { # property MSI NAME
  msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"
}
registered() { # registered MSI: its product is installed
  "$wine_run" reg query \
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(property "$1" ProductCode)" \
    >/dev/null 2>&1
}
# Windows Installer stops the old service and waits for it (Wait, up to 30
# s) before the new one starts; Wine's only asks it to stop, and the new one
# would find the input still locked by the old.
stop_for_upgrade() {
  "$wine_run" sc stop Spoolpacer >/dev/null 2>&1
  within_30s in_state STOPPED
}
# An upgrade moves mail again, over the same folders: waiting meanwhile, the
# message moves in the new service's first cycle.
moves_again() { running && moved "$1" "$2"; }

check "the MSI's version is the build's" test "$(property "$msi" ProductVersion)" = "$version"
check "its File table gives the program the build's version" test "$(msiinfo export "$msi" File |
  tr -d '\r' | awk -F'\t' '$1 == "SpoolpacerExe" { print $5 }')" = "$version"

# Two builds of one version are two products: the second replaces the
# first, given no folders.
build_msi "$(property "$msi" ProductVersion)" "$scratch/rebuilt.msi"
check "a rebuild has the same version and another product code" sh -c \
  "[ '$(property "$scratch/rebuilt.msi" ProductVersion)' = '$(property "$msi" ProductVersion)' ] &&
   [ '$(property "$scratch/rebuilt.msi" ProductCode)' != '$(property "$msi" ProductCode)' ]"
check "the service stops" stop_for_upgrade
add_pair b "second body"
install "$(win "$scratch/rebuilt.msi")"
check "a rebuild installs over the first" test $? -eq 0
check "... keeps the service's folders" test "$(service_value ImagePath)" = "$image"
check "... and the service moves mail again" moves_again b "second body"
check "... and the first is no longer installed" not registered "$msi"
check "... the rebuild is" registered "$scratch/rebuilt.msi"

# The installed package itself, given other folders, changes nothing: it
# would leave the service stopped.
mkdir -p "$mail/other"
install "$(win "$scratch/rebuilt.msi")" "INPUT=$(win "$mail/other")" "OUTPUT=$(win "$mail/out")"
check "installing the installed package with other folders is refused" test $? -ne 0
check "... and the service runs on, over its folders" test "$(service_value ImagePath)" = "$image"
check "... still running" running

# A newer version, given no folders, keeps them too.
build_msi 99.0.0 "$scratch/upgrade.msi"
check "the service stops again" stop_for_upgrade
add_pair b2 "third body"
install "$(win "$scratch/upgrade.msi")"
check "an upgrade installs" test $? -eq 0
check "... keeps the service's folders" test "$(service_value ImagePath)" = "$image"
check "... and the service moves mail again" moves_again b2 "third body"
install "Z:${msi//\//\\}"
check "an older build is refused over it" test $? -ne 0
check "... and the newer stays" test "$(service_value ImagePath)" = "$image"

add_pair c "fourth body"
"$wine_run" msiexec /qn /x "$(win "$scratch/upgrade.msi")" >/dev/null 2>&1
check "msiexec uninstalls the service" test $? -eq 0
check "the service is stopped and gone" within_30s absent
whole_once() {
  { [ -f "$mail/in/c.hdr" ] && cmp -s "$mail/in/c.eml" <(printf 'fourth body'); } ||
    { [ -f "$mail/out/c.hdr" ] && cmp -s "$mail/out/c.eml" <(printf 'fourth body'); }
}
check "a message caught by the stop is whole" whole_once
check "its folders are forgotten" sh -c \
  "! '$wine_run' reg query 'HKLM\\Software\\Spoolpacer' >/dev/null 2>&1"

# Other folders, the documented way: removed, then installed with them.
mkdir -p "$mail/other out"
printf 'From: d\r\nTo: b\r\n' >"$mail/other/d.hdr"
printf 'fifth body' >"$mail/other/d.eml"
touch -d '-40 minutes' "$mail/other/d.hdr" "$mail/other/d.eml"
install "Z:${msi//\//\\}" "INPUT=$(win "$mail/other")" "OUTPUT=$(win "$mail/other out")"
check "installed again with other folders" test $? -eq 0
check "... it moves mail between those" within_30s test -f "$mail/other out/d.hdr"
"$wine_run" msiexec /qn /x "Z:${msi//\//\\}" >/dev/null 2>&1
check "... and is removed again" within_30s absent
keep_services_stop
# Wine removed the program's file while the service was still stopping, so
# it stayed (Windows Installer waits for the stop); the program-only
# uninstall above shows the file going. The prefix is left clean for a
# rerun.
rm -rf "$installed"
"$wine_run" reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
  /t REG_EXPAND_SZ /d "$(cat "$scratch/path-before")" /f >/dev/null 2>&1

echo "windows packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
