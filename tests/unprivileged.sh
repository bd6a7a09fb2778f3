#!/bin/sh
# unprivileged.sh BUILD_DIR - run by root (as CI is): the suite once more as the
# ordinary user "nobody", so that both sides of every permission case run on each
# CI run. Root's own run skips or shortens the refusals (a read-only output folder,
# an unreadable subfolder, a read-only package: root reads and writes whatever the
# mode) and gives packages to other owners; an ordinary user sees the refusals and
# keeps its own owner and group. The build may lie below a folder closed to other
# users (/root), so the tool and the suite run from a copy in a scratch folder.
set -eu
build=$1
if [ "$(id -u)" != 0 ]; then
  echo "unprivileged.sh: not run by root: the suite ran as an ordinary user already"
  exit 0
fi
command -v setpriv >/dev/null || { echo "unprivileged.sh: setpriv (util-linux) is missing"; exit 1; }

scratch=$(mktemp -d /tmp/quillo-nobody-XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM
cp "$build/quillo" "$build/tests/quillo_tests" "$scratch/"
mkdir "$scratch/tmp"
chown -R nobody:nogroup "$scratch"
chmod 755 "$scratch"

cd "$scratch"
setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
  env HOME="$scratch" TMPDIR="$scratch/tmp" QUILLO_TEST_TOOL="$scratch/quillo" \
  ./quillo_tests --gtest_brief=1 ${QUILLO_TEST_FILTER:+--gtest_filter="$QUILLO_TEST_FILTER"}
