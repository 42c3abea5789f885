#!/usr/bin/env bash
# Adds to an MSI built by wixl what wixl cannot write: an Environment row
# that appends the install folder to the system PATH (and takes it away on
# uninstall), with the two standard actions that apply it.
#   packaging/windows/add-path-entry.sh <msi>
set -euo pipefail
msi="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n' \
  >"$work/Environment.idt"
printf 'Path\t=-*PATH\t[~];[INSTALLDIR]\tProgram\n' >>"$work/Environment.idt"
msiinfo export "$msi" InstallExecuteSequence >"$work/InstallExecuteSequence.idt"
printf 'RemoveEnvironmentStrings\t\t3300\nWriteEnvironmentStrings\t\t5200\n' \
  >>"$work/InstallExecuteSequence.idt"
msibuild "$msi" -i "$work/InstallExecuteSequence.idt" "$work/Environment.idt"
