#!/usr/bin/env bash
# What a Windows administrator downloads: the zip holds spoolpacer.exe, the
# README as text and the license; the MSI installs the program under
# Program Files and on the PATH, where a new command prompt finds it, and
# uninstalls without a trace. Under Wine, in the build's own prefix.
#   tests/windows/packages_test.sh <build directory>
set -uo pipefail
build="$(cd "$1" && pwd)"
wine_run="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run"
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
"$wine_run" msiexec /qn /x "Z:${msi//\//\\}"
check "msiexec uninstalls it" test $? -eq 0
check "the program is gone" test ! -e "$installed/spoolpacer.exe"
path_value >"$scratch/path"
check "the PATH is as before" sh -c "! grep -qF 'Spoolpacer' '$scratch/path'"
# Wine's uninstall leaves the ";" it appended; the prefix gets its PATH back
# exactly, so that a rerun in the same build starts where this one did.
"$wine_run" reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
  /t REG_EXPAND_SZ /d "$(cat "$scratch/path-before")" /f >/dev/null 2>&1

echo "windows packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
