#!/bin/bash
# The -q files "$temp.npg" and "$temp.res" are gone whenever a single-number
# run is finished with, however it ends, and the next -q run tests its own
# number. (A stop signal that leaves the number to be tested again keeps them:
# qrun.sh.)
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnqtidy.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
fresh() { rm -rf "$tmp/d"; mkdir "$tmp/d" && cp "$bin" "$tmp/d/kbnCUDA" && cd "$tmp/d" || exit 1; }
gone() { [ ! -e '$temp.npg' ] && [ ! -L '$temp.npg' ] && [ ! -e '$temp.res' ] || fail "$1: temp files left: $(ls -A)"; }

# How the run ends | options | expected verdict line (empty: none)
while IFS='|' read -r what expr opts verdict; do
  fresh
  out=$(timeout 120 ./kbnCUDA "-q$expr" $opts < /dev/null); rc=$?
  [ $rc -eq 0 ] || fail "$what: exit $rc: $out"
  gone "$what"
  [ -e kbn.ini ] || fail "$what: the configuration file went too"
  if [ -n "$verdict" ]; then
    grep -qF "$verdict" kbnresults.txt 2>/dev/null || fail "$what: no verdict: $(cat kbnresults.txt 2>&1)"
  else
    ! grep -q ' is ' kbnresults.txt 2>/dev/null || fail "$what: a verdict: $(cat kbnresults.txt)"
  fi
done <<'CASES'
prime|2^127-1||1*2^127-1 is prime!
composite|2^128-1||1*2^128-1 is not prime.
prime, then stop on success|2^127-1|-oStopOnSuccess=1|1*2^127-1 is prime!
composite with stop on success|3*2^5+7|-oStopOnSuccess=1|3*2^5+7 is
prime found by the FFT test, then stop on success|2^4423-1|-oStopOnSuccess=1|1*2^4423-1 is prime!
menus left at the end of standard input|2^127-1|-m|
CASES

# After a stop on success the next -q run tests its own number.
fresh
./kbnCUDA -q2^127-1 -oStopOnSuccess=1 > /dev/null || fail "first run"
./kbnCUDA -q2^521-1 > /dev/null || fail "second run"
gone "second run"
grep -qF '1*2^521-1 is prime!' kbnresults.txt || fail "the second number was not tested: $(cat kbnresults.txt)"

# A "$temp.npg" that cannot be created is refused: a link planted at the name
# is neither written through nor removed, and no "$temp.res" is left.
if [ -w /dev/full ]; then
  fresh
  ln -s /dev/full '$temp.npg'
  out=$(./kbnCUDA -q2^127-1 < /dev/null); rc=$?
  [ $rc -eq 2 ] || fail "unwritable input: exit $rc: $out"
  case "$out" in "Could not write \$temp.npg"*) ;; *) fail "unwritable input said: $out" ;; esac
  [ -L '$temp.npg' ] && [ "$(readlink '$temp.npg')" = /dev/full ] || fail "unwritable input: the link was replaced: $(ls -lA)"
  [ ! -e '$temp.res' ] || fail "unwritable input: \$temp.res left"
fi
echo ok
