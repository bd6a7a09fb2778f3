#!/bin/sh
# run_under_wine.sh BUILD_DIR [JOBS] [LINUX_SUITE] - runs the ctest suite of a Windows
# cross build under Wine, in a fresh Wine prefix of its own that is removed afterwards.
# With LINUX_SUITE (the Linux build's quillo_tests), the run fails unless every case
# of the Linux suite ran under Wine too, but for those tests/linux_only_tests.txt
# names (compiled for Linux alone): a listing under Wine that came back short would
# otherwise leave a green run of a few tests.
#
# Wine's helper processes would hold ctest's output pipes open (seconds per test),
# and a wine server started cold by the first test can hang ctest: so the prefix is
# made first, a persistent server is started and warmed up with every output on
# /dev/null, and the server is stopped at the end.
set -eu
build=$1
jobs=${2:-2}
linux_suite=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
command -v wine >/dev/null || { echo "wine is not installed (apt-get install wine64 wine)"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillo-wine-XXXXXX")
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap stop EXIT INT TERM

wineboot -i </dev/null >/dev/null 2>&1
wineserver -w </dev/null >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

cd "$build"
# No second chance for a failing test: one that fails now and then is a fault to
# find, not to hide.
ctest --output-on-failure --timeout 120 -j "$jobs"

[ -n "$linux_suite" ] || exit 0
# The cases of each suite, one "Suite.Case" name a line, sorted.
"$linux_suite" --gtest_list_tests | awk '
  /^[^ ]/ { suite = $1; next }
  { print suite $1 }' | sort >"$scratch/linux"
ctest -N | sed -n 's/^ *Test *#[0-9]*: *\([^ ]*\).*/\1/p' | sort >"$scratch/wine"
grep -v '^#' "$here/linux_only_tests.txt" | grep . | sort >"$scratch/linux_only" || true
comm -23 "$scratch/linux" "$scratch/wine" >"$scratch/missing"
comm -23 "$scratch/missing" "$scratch/linux_only" >"$scratch/unexplained"
ran=$(wc -l <"$scratch/wine")
echo "run_under_wine.sh: $ran cases under Wine; $(wc -l <"$scratch/linux") in the Linux suite," \
  "$(wc -l <"$scratch/missing") of them Linux only"
if [ -s "$scratch/unexplained" ]; then
  echo "run_under_wine.sh: these cases of the Linux suite did not run under Wine:"
  cat "$scratch/unexplained"
  exit 1
fi
