#!/bin/bash
# Inputs the binary must understand whole or refuse clearly: single-number
# expressions and their outcomes in kbnresults.txt, cofactors with several
# divisors, long numbers in the verdict lines, NewPGen headers that ask for
# no test or hold numbers out of range, and inputs without line ends.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbninputs.XXXXXX)
bg=
trap '[ -n "$bg" ] && kill -9 "$bg" 2>/dev/null; rm -rf "$tmp"' EXIT
cp "$bin" "$tmp/kbnCUDA"
cd "$tmp" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
results() { grep -v '^\[' kbnresults.txt 2>/dev/null | sed -E 's/Time ?: [0-9.]+ (ms|sec)\./Time: T./'; }

# Single numbers: each outcome reaches the results file, also one the test
# shows on the screen only.
while IFS='|' read -r expr want; do
  rm -f kbnresults.txt
  out=$(timeout 120 ./kbnCUDA "-q$expr"); rc=$?
  [ $rc -eq 0 ] || fail "-q$expr exit $rc: $out"
  [ "$(results | head -1)" = "$want" ] || fail "-q$expr results: $(results)"
done <<'CASES'
(3*2^1458+1)/1531/19687|(3*2^1458+1)/1531/19687 is a Fermat Probable prime! (432 decimal digits)  Time: T.
5*2^1439-1|5*2^1439-1 has a small factor : 3
(3*2^100+1)|3*2^100+1 has a small factor : 7 !!
CASES
# the cofactor passes its Lucas and Frobenius tests too
rm -f kbnresults.txt
./kbnCUDA '-q(3*2^1458+1)/1531/19687' > /dev/null
grep -q '^(3\*2^1458+1)/1531/19687 is Fermat, Lucas and Frobenius PRP!' kbnresults.txt ||
  fail "cofactor: $(results)"

# The expression as the next argument.
rm -f kbnresults.txt
out=$(./kbnCUDA -q '2^127-1'); rc=$?
[ $rc -eq 0 ] || fail "-q as two arguments exit $rc: $out"
[ "$(results)" = '1*2^127-1 is prime! (39 decimal digits, APRCL test)  Time: T.' ] || fail "-q 2^127-1: $(results)"

# Refusals name what is wrong.
k20000=$(printf '%020000d' 7)
for e in '(3*2^100+1)x' '(3*2^100+1)^2-2' '3*2^100+1)/7' '(3*2^5+1)/7.11'; do
  out=$(./kbnCUDA "-q$e"); rc=$?
  [ $rc -eq 2 ] && [ "$out" = "Invalid expression in command line." ] || fail "-q$e: $rc $out"
done
out=$(./kbnCUDA "-q3*2^5+2147483648"); rc=$?
[ $rc -eq 2 ] || fail "c out of range exit $rc"
case "$out" in "Invalid expression in command line: the exponents must be below 2^64"*) ;; *) fail "range: $out" ;; esac
out=$(./kbnCUDA "-q${k20000}*2^5+1"); rc=$?
[ $rc -eq 2 ] || fail "long k exit $rc"
case "$out" in "Invalid expression in command line: k, b and the divisor list hold at most 19999 digits"*) ;;
  *) fail "long k: $out" ;; esac

# A long k: both lines name their own number, with its digit count.
k452=$(printf '7%.0s' $(seq 1 451))3
rm -f kbnresults.txt
./kbnCUDA "-q${k452}*2^20+1" > /dev/null || fail "452-digit k +1"
./kbnCUDA "-q${k452}*2^20-1" > /dev/null || fail "452-digit k -1"
grep -qx '7777777777...7773<452 digits>\*2^20+1 is not prime.  RES64: E25AB2EFDE46E6CC.  Time: [0-9.]* ms.' \
  kbnresults.txt || fail "452-digit k +1: $(results | cut -c1-200)"
grep -q "^${k452}\*2^20-1 has a small factor : 3" kbnresults.txt || fail "452-digit k -1: $(results | cut -c1-200)"

# Cofactor lines of an input file with a list of divisors.
printf 'ABC ($a*$b^$c$d)/$e\n3 2 1458 1 1531.19687\n' > cof.txt
rm -f kbnresults.txt
./kbnCUDA cof.txt > /dev/null || fail "cof.txt"
grep -q '^(3\*2^1458+1)/1531/19687 is Fermat, Lucas and Frobenius PRP!' kbnresults.txt || fail "cof.txt: $(results)"
[ "$(cat cof.res)" = "$(cat cof.txt)" ] || fail "cof.res: $(cat cof.res)"

# Headers: no test asked, fields out of range, a form not understood whole.
while IFS='|' read -r header want; do
  name=h$RANDOM.txt
  printf '%s\n3 100\n3 5\n' "$header" > "$name"
  rm -f kbnresults.txt
  out=$(timeout 60 ./kbnCUDA "$name"); rc=$?
  [ $rc -eq 0 ] || fail "$header exit $rc"
  [ "$(results)" = "$want" ] || fail "$header results: $(results)"
  [ ! -s "${name%.txt}.res" ] || fail "$header wrote primes: $(cat "${name%.txt}.res")"
done <<'CASES'
1000000:P:1:2:1024|The NewPGen header 1000000:P:1:2:1024 asks for no test,  data lines will be flushed...
1000000:P:2:2:12|The NewPGen header 1000000:P:2:2:12 asks for no test,  data lines will be flushed...
1000000:P:4000000000:2:12|The chain count (0 to 1000) of the NewPGen header 1000000:P:4000000000:2:12 is out of range,  data lines will be flushed...
ABC 4+1|Invalid ABC format,  data lines will be flushed...
CASES

# An input without line ends is not read for ever, and a stop ends it at once.
ln -s /dev/zero zero.txt
rm -f kbnresults.txt
timeout 60 ./kbnCUDA zero.txt > /dev/null; rc=$?
[ $rc -eq 0 ] || fail "zero.txt exit $rc"
grep -q '^Line 0 of the input file has no line end within 16777216 characters' kbnresults.txt ||
  fail "zero.txt: $(results)"
./kbnCUDA zero.txt > zero.out &
bg=$!
sleep 0.2
kill -TERM "$bg"
for i in $(seq 1 100); do kill -0 "$bg" 2>/dev/null || break; sleep 0.1; done
kill -0 "$bg" 2>/dev/null && fail "SIGTERM did not stop the reading"
wait "$bg"; bg=

# Any priority value works.
rm -f kbnresults.txt
./kbnCUDA -oPriority=-9999999999 '-q3*2^5+1' > /dev/null || fail "priority"
[ "$(results)" = 'The value -9999999999 of Priority is out of range (1 to 10); 1 is used.
3*2^5+1 is prime! (2 decimal digits, Trial divisions)  Time: T.' ] || fail "priority: $(results)"
echo ok
