#!/bin/bash
# A stop signal while the giant base of an N-1 proof is being factored stops
# the run at once and writes no verdict; the restarted run tests the number
# again, and the next one after it.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnbase.XXXXXX)
bg=
trap '[ -n "$bg" ] && kill -CONT "$bg" 2>/dev/null && kill -9 "$bg" 2>/dev/null; rm -rf "$tmp"' EXIT
cp "$bin" "$tmp/kbnCUDA"
cd "$tmp" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

# b = 6*p*q with two primes of 200 digits: p - 1 has only primes below 2^16,
# so that the p-1 method finds p after the 15000 steps of rho (seconds on this
# size); q - 1 has a large prime. 315*b+1 and 459*b+1 are primes.
p=64937111442014472492410342752825949281383216954660031289495451870544031907071759737103730742410411614174762999491628865252711365507635724542990164097480306343585464404967640092505172257296845760499627
q=10692346311150246690699106766578877601563526062856618053438338135128986962091154108269816133133058213510181460414715461778419434642876474954942103279198149789136355981697030065709319299621996009930047
b=4165980503902655528763338875600222808745781351577244494998346888593397178828197009871228550015056510176604270403773625291331561210722953253093891633474327365553984900571721267951337810505065498641626955587552392290811312964192669721251287556868564836891388049590983344332603588253279251862266427756619267338705605940958023925440888257215330331459404041087584474052256586268736682617822094024237554814
if command -v bc > /dev/null; then
  [ "$(echo "6*$p*$q" | BC_LINE_LENGTH=0 bc)" = "$b" ] || fail "the base is not 6*p*q"
fi
printf 'ABC $a*$b^$c+1\n315 %s 1\n459 %s 1\n' "$b" "$b" > in.abc

# Debug=1 shows the factoring's progress, which tells when it runs. The run is
# held while the signal is sent, so that the signal lands inside the factoring.
./kbnCUDA -d -oDebug=1 in.abc > first.out 2>&1 &
bg=$!
for i in $(seq 1 1200); do
  grep -q 'Commencing Pollard rho' first.out && break
  kill -0 "$bg" 2>/dev/null || break
  sleep 0.05
done
kill -STOP "$bg" 2>/dev/null
grep -q 'Commencing Pollard rho' first.out || fail "the base was not factored: $(cat first.out)"
! grep -q 'Base factorized' first.out || fail "the factoring ended before the signal"
kill -INT "$bg"
kill -CONT "$bg"
for i in $(seq 1 200); do
  kill -0 "$bg" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$bg" 2>/dev/null && fail "SIGINT did not stop the run within 20 s"
wait "$bg"; rc=$?; bg=
[ $rc -eq 0 ] || fail "stopped run exit $rc"
grep -q 'Caught signal.  Terminating.' first.out || fail "no signal line"
! grep -q 'Starting N-1' first.out || fail "the number was tested after the stop: $(grep -a 'Starting\|is' first.out | cut -c1-80)"
! grep -q ' is ' kbnresults.txt 2>/dev/null || fail "a verdict after the stop: $(cut -c1-80 kbnresults.txt)"
grep -qx 'PgenLine=1' kbn.ini || fail "the stopped line is not the next one: $(cat kbn.ini)"

# The restart factors the base again and proves both numbers.
timeout 300 ./kbnCUDA in.abc > second.out 2>&1; rc=$?
[ $rc -eq 0 ] || fail "restarted run exit $rc"
for k in 315 459; do
  n=$(grep -c "^$k\*$b^1+1 is prime! (403 decimal digits)" kbnresults.txt)
  [ "$n" = 1 ] || fail "$k*b+1: $n verdicts: $(cut -c1-80 kbnresults.txt)"
done
[ "$(grep -c ' is ' kbnresults.txt)" = 2 ] || fail "verdicts: $(cut -c1-80 kbnresults.txt)"
! grep -q 'incompletely' kbnresults.txt || fail "a base left unfactored"
echo ok
