#!/bin/bash
# Single numbers given with -q: the verdict lines of kbnresults.txt (times
# masked), the tidy-up of the run wrapper, a second copy refused while the
# first runs, and a stop signal that leaves a checkpoint behind.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnq.XXXXXX)
bg=
trap '[ -n "$bg" ] && kill -9 "$bg" 2>/dev/null; rm -rf "$tmp"' EXIT
cp "$bin" "$tmp/kbnCUDA"
cd "$tmp" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
masked() { grep -v '^\[' kbnresults.txt | sed -E 's/Time ?: [0-9.]+ (ms|sec)\./Time: T./'; }

# The RES64 of 2^4421-1 is that of 3^(N-1) mod N (checked with an independent
# big-integer computation); 2^4423-1 and 2^127-1 are Mersenne primes.
for e in '2^127-1' '2^128-1' '2^4423-1' '2^4421-1' '3*2^5+1' '(3*2^5+1)/97'; do
  out=$(timeout 300 ./kbnCUDA "-q$e"); rc=$?
  [ $rc -eq 0 ] || fail "-q$e exit $rc: $out"
  [ ! -e '$temp.npg' ] && [ ! -e '$temp.res' ] || fail "-q$e left its temp files"
  grep -qx 'Pid=0' kbn.ini || fail "-q$e left Pid: $(cat kbn.ini)"
done
want='1*2^127-1 is prime! (39 decimal digits, APRCL test)  Time: T.
1*2^128-1 is not prime. (APRCL test)   Time: T.
1*2^4423-1 is a Fermat Probable prime! (1332 decimal digits)  Time: T.
1*2^4423-1 is prime! (1332 decimal digits)  Time: T.
1*2^4421-1 is not prime.  RES64: B45CF72F1682620C.  Time: T.
3*2^5+1 is prime! (2 decimal digits, Trial divisions)  Time: T.
(3*2^5+1)/97 is not prime. (Trial divisions)  Time: T.'
[ "$(masked)" = "$want" ] || fail "results: $(masked)"

# A long test: a second copy on the same configuration is refused and changes
# nothing and exits non-zero; SIGINT stops the first, which leaves a checkpoint and exits 0.
rm -f kbnresults.txt
./kbnCUDA -q2^756839-1 > first.out &
bg=$!
for i in $(seq 1 300); do
  grep -qx "Pid=$bg" kbn.ini 2>/dev/null && break
  sleep 0.1
done
grep -qx "Pid=$bg" kbn.ini || fail "first copy recorded no Pid: $(cat kbn.ini 2>&1)"
cp kbn.ini ini.before
cp '$temp.npg' npg.before
out=$(./kbnCUDA -q2^127-1 -oMarker=1); rc=$?
[ $rc -ne 0 ] || fail "second copy exit 0"
[ "$out" = "Another kbnCUDA is already running!" ] || fail "second copy said: $out"
cmp -s kbn.ini ini.before || fail "second copy changed kbn.ini: $(cat kbn.ini)"
cmp -s '$temp.npg' npg.before || fail "second copy changed the running input"
sleep 1
kill -INT "$bg"
for i in $(seq 1 600); do
  kill -0 "$bg" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$bg" 2>/dev/null && fail "SIGINT did not stop the run"
wait "$bg"; rc=$?; bg=
[ $rc -eq 0 ] || fail "stopped run exit $rc"
grep -q 'Caught signal.  Terminating.' first.out || fail "no signal line: $(cat first.out)"
grep -qx 'Pid=0' kbn.ini || fail "stopped run left Pid: $(cat kbn.ini)"
ckpt=$(ls -A | grep -E '^[zusLF][0-9]{7}')
[ -n "$ckpt" ] || fail "no checkpoint after the stop: $(ls -A)"
[ -e '$temp.npg' ] || fail "the stopped run lost its input"
! grep -q '2^756839-1 is' kbnresults.txt 2>/dev/null || fail "a verdict after a stop"
echo ok
