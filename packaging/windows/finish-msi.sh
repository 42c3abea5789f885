#!/usr/bin/env bash
# Adds to an MSI built by wixl what wixl cannot write:
# - an Environment row that appends the install folder to the system PATH
#   (and takes it away on uninstall);
# - the conditions that install the program either on its own or, given
#   INPUT and OUTPUT, as the service, and launch conditions that refuse
#   one without the other and a trailing backslash (it would escape the
#   quote after it on the service's command line);
# - INPUT, OUTPUT and DELAY given on the command line taking precedence
#   over the ones remembered from the last install (the registry search),
#   and DELAY 30 when neither has one;
# - the service's registry values written once the service is installed,
#   so that its image path stays the quoted one;
# - the service's restart after 30 s on every failure, also when it stops
#   with an error of its own, and its own SID in its token;
# - an upgrade rule that includes this very version (two builds of one
#   version are two products; without it the second fails against the
#   first's service and rolls back);
# - the grants that let the service's account modify the two folders, taken
#   back when the service is removed (not by an upgrade);
# - the program's version in the File table;
# with the standard actions that apply them.
#   packaging/windows/finish-msi.sh <msi>
set -euo pipefail
msi="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tab=$'\t'

printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n' \
  >"$work/Environment.idt"
printf 'Path\t=-*PATH\t[~];[INSTALLDIR]\tDocuments\n' >>"$work/Environment.idt"

# Upgrade: UpgradeCode VersionMin VersionMax Language Attributes Remove
# ActionProperty. 512: VersionMax inclusive.
msiinfo export "$msi" Upgrade | tr -d '\r' | awk -F'\t' -v OFS='\t' '
  $7 == "WIX_UPGRADE_DETECTED" && int($5 / 512) % 2 == 0 { $5 += 512 }
  { print }' >"$work/Upgrade.idt"

# Component: Component ComponentId Directory_ Attributes Condition KeyPath
msiinfo export "$msi" Component | tr -d '\r' | awk -F'\t' -v OFS='\t' '
  $1 == "Program" { $5 = "NOT (INPUT AND OUTPUT) OR REMOVE" }
  $1 == "Service" { $5 = "(INPUT AND OUTPUT) OR REMOVE" }
  { print }' >"$work/Component.idt"

# Whether the folders given on the command line exist: a search for each,
# by the path saved from the command line before the registry search.
printf 'Signature_\tParent\tPath\tDepth\ns72\tS72\tS255\tI2\nDrLocator\tSignature_\tParent\tPath\n' \
  >"$work/DrLocator.idt"
printf 'Given%s\t\t[CMDLINE_%s]\t0\n' Input INPUT Output OUTPUT >>"$work/DrLocator.idt"
msiinfo export "$msi" AppSearch | tr -d '\r' >"$work/AppSearch.idt"
printf '%s_FOUND\tGiven%s\n' INPUT Input OUTPUT Output >>"$work/AppSearch.idt"

# Installed: a repair or an uninstall, which take what was installed.
msiinfo export "$msi" LaunchCondition | tr -d '\r' >"$work/LaunchCondition.idt"
cat >>"$work/LaunchCondition.idt" <<EOF
Installed OR (INPUT AND OUTPUT) OR (NOT INPUT AND NOT OUTPUT)${tab}Give both INPUT and OUTPUT to install the service, or neither.
Installed OR NOT (INPUT >> "\\" OR OUTPUT >> "\\")${tab}Give INPUT and OUTPUT without a trailing backslash, such as D:\\Mail\\Outgoing.
Installed OR NOT CMDLINE_INPUT OR INPUT_FOUND${tab}INPUT is not a folder: create it first.
Installed OR NOT CMDLINE_OUTPUT OR OUTPUT_FOUND${tab}OUTPUT is not a folder: create it first.
Installed OR NOT (INPUT AND OUTPUT) OR DELAY >= 0${tab}Give DELAY as a whole number of minutes, such as 30.
NOT Installed OR REMOVE OR NOT (CMDLINE_INPUT OR CMDLINE_OUTPUT OR CMDLINE_DELAY)${tab}Spoolpacer is installed already: to give the service other folders or another delay, remove it first (msiexec /x), then install it with them.
EOF

# Properties given on the command line reach the elevated part of the
# install only when they are listed here.
msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' -v OFS='\t' '
  $1 == "SecureCustomProperties" { $2 = $2 ";INPUT;OUTPUT;DELAY" }
  { print }' >"$work/Property.idt"

# Restart (action 1) after 30 s, for every failure; a day without one
# counts them from zero again.
printf '%s\n' \
  "MsiServiceConfigFailureActions${tab}Name${tab}Event${tab}ResetPeriod${tab}RebootMessage${tab}Command${tab}Actions${tab}DelayActions${tab}Component_" \
  "s72${tab}l255${tab}i2${tab}I4${tab}L255${tab}L255${tab}S255${tab}S255${tab}s72" \
  "MsiServiceConfigFailureActions${tab}MsiServiceConfigFailureActions" \
  "Restart${tab}Spoolpacer${tab}5${tab}86400${tab}${tab}${tab}1${tab}30000${tab}Service" \
  >"$work/MsiServiceConfigFailureActions.idt"
# ConfigType 4: the failure actions also follow a stop with an error of the
# service's own; 5: the service's SID in its token (unrestricted), which
# its virtual account needs for the folder grants.
printf '%s\n' \
  "MsiServiceConfig${tab}Name${tab}Event${tab}ConfigType${tab}Argument${tab}Component_" \
  "s72${tab}l255${tab}i2${tab}i4${tab}S255${tab}s72" \
  "MsiServiceConfig${tab}MsiServiceConfig" \
  "FailureActionsOnErrors${tab}Spoolpacer${tab}5${tab}4${tab}1${tab}Service" \
  "ServiceSid${tab}Spoolpacer${tab}5${tab}5${tab}1${tab}Service" \
  >"$work/MsiServiceConfig.idt"

# 51 sets a property: the command line's values kept across the registry
# search, then put back.
remember() { # remember PROPERTY
  printf 'Save%s\t51\tCMDLINE_%s\t[%s]\t\n' "$1" "$1" "$1"
  printf 'Restore%s\t51\t%s\t[CMDLINE_%s]\t\n' "$1" "$1" "$1"
}
remembered() { # remembered PROPERTY: its sequence rows
  printf 'Save%s\t%s\t40\nRestore%s\tCMDLINE_%s\t60\n' "$1" "$1" "$1" "$1"
}
# 3106: an executable run in the install script (deferred), as the system
# rather than the user (2048), once the service, and so its account, exists.
grant() { # grant ACTION PROPERTY
  printf '%s\t3106\tINSTALLDIR\t"[SystemFolder]icacls.exe" "[%s]" /grant "NT SERVICE\\Spoolpacer:(OI)(CI)M"\t\n' \
    "$1" "$2"
}
# 3170: the same, going on whatever it returns (64): a folder that has gone
# meanwhile must not hold up the uninstall.
revoke() { # revoke ACTION PROPERTY
  printf '%s\t3170\tINSTALLDIR\t"[SystemFolder]icacls.exe" "[%s]" /remove "NT SERVICE\\Spoolpacer"\t\n' \
    "$1" "$2"
}
{
  printf 'Action\tType\tSource\tTarget\tExtendedType\ns72\ti2\tS72\tS255\tI4\nCustomAction\tAction\n'
  grant GrantInput INPUT
  grant GrantOutput OUTPUT
  revoke RevokeInput INPUT
  revoke RevokeOutput OUTPUT
  for property in INPUT OUTPUT DELAY; do remember "$property"; done
  printf 'DefaultDelay\t51\tDELAY\t30\t\n'
} >"$work/CustomAction.idt"

for sequence in InstallUISequence InstallExecuteSequence; do
  msiinfo export "$msi" "$sequence" | tr -d '\r' | awk -F'\t' -v OFS='\t' '
    $1 == "WriteRegistryValues" { $3 = 5810 }
    { print }' >"$work/$sequence.idt"
  {
    for property in INPUT OUTPUT DELAY; do remembered "$property"; done
    printf 'DefaultDelay\tNOT DELAY\t61\n'
  } >>"$work/$sequence.idt"
done
cat >>"$work/InstallExecuteSequence.idt" <<EOF
RemoveEnvironmentStrings${tab}${tab}3300
WriteEnvironmentStrings${tab}${tab}5200
RevokeInput${tab}\$Service=2 AND NOT UPGRADINGPRODUCTCODE${tab}2010
RevokeOutput${tab}\$Service=2 AND NOT UPGRADINGPRODUCTCODE${tab}2020
GrantInput${tab}\$Service=3${tab}5820
GrantOutput${tab}\$Service=3${tab}5830
MsiConfigureServices${tab}VersionNT >= 600${tab}5850
EOF

# File: File Component_ FileName FileSize Version Language Attributes
# Sequence. The program's version, as its version resource gives it (wixl
# leaves the column empty), so that Windows Installer and an administrator
# reading the table see which build it is.
version="$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')"
msiinfo export "$msi" File | tr -d '\r' | awk -F'\t' -v OFS='\t' -v version="$version" '
  NR > 3 && $3 == "spoolpacer.exe" { $5 = version; $6 = "1033" }
  { print }' >"$work/File.idt"

msibuild "$msi" -i "$work/Environment.idt" "$work/Upgrade.idt" "$work/Component.idt" "$work/File.idt" \
  "$work/DrLocator.idt" "$work/AppSearch.idt" "$work/LaunchCondition.idt" \
  "$work/Property.idt" "$work/MsiServiceConfigFailureActions.idt" "$work/MsiServiceConfig.idt" \
  "$work/CustomAction.idt" "$work/InstallUISequence.idt" "$work/InstallExecuteSequence.idt"
