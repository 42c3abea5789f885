#!/usr/bin/env bash
# An upgrade from the earlier release's MSI to this build's, under Wine: the
# earlier release is cross-built from its own commit with its own MSI, and
# the program each MSI installs is taken from it (upgrade_test.py says the
# rest). Exits 77 (skipped) where the earlier release's commit is missing.
#   tests/windows/upgrade_test.sh <build directory>
set -uo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
# The last release before the mover kept what it takes in a folder of its own.
earlier_commit=cd61fda
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

if ! git -C "$source_dir" cat-file -e "$earlier_commit^{commit}" 2>/dev/null; then
  echo "skipped: the earlier release's commit $earlier_commit is not in this clone's history"
  exit 77
fi
mkdir -p "$scratch/earlier-source"
git -C "$source_dir" archive "$earlier_commit" | tar -x -C "$scratch/earlier-source"
{
  cmake -S "$scratch/earlier-source" -B "$scratch/earlier-build" \
    -DCMAKE_TOOLCHAIN_FILE="$scratch/earlier-source/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPOOLPACER_BUILD_TESTS=OFF &&
    cmake --build "$scratch/earlier-build" --parallel "$(nproc)"
} >"$scratch/earlier-build.log" 2>&1 || {
  cat "$scratch/earlier-build.log"
  echo "0 passed, 1 failed: cannot build the earlier release"
  exit 1
}
for which in earlier this; do
  msi="$scratch/earlier-build/spoolpacer.msi"
  [ "$which" = this ] && msi="$build/spoolpacer.msi"
  mkdir -p "$scratch/$which"
  msiextract -C "$scratch/$which" "$msi" >/dev/null || {
    echo "0 passed, 1 failed: cannot unpack $msi"
    exit 1
  }
done
mkdir -p "$scratch/spools"
python3 "$here/upgrade_test.py" "$source_dir/scripts/wine-run" \
  "$scratch/earlier/Spoolpacer/spoolpacer.exe" "$scratch/this/Spoolpacer/spoolpacer.exe" \
  "$scratch/spools"
