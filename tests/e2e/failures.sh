#!/bin/bash
# Runs that meet what they cannot do: a candidate beyond the program's limits
# is refused and the file goes on; a missing input file, a configuration or
# results file that cannot be written, a file-size limit and a read-only
# folder each give a message on the screen and a non-zero exit status.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnfail.XXXXXX)
bg=
trap '[ -n "$bg" ] && kill -9 "$bg" 2>/dev/null; chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
fresh() { rm -rf "$tmp/$1"; mkdir "$tmp/$1"; cp "$bin" "$tmp/$1/kbnCUDA"; cd "$tmp/$1" || exit 1; }
verdicts() { grep -v '^\[' "$1" | sed -E 's/Time ?: [0-9.]+ (ms|sec)\./Time: T./'; }

# Candidates the library cannot handle are refused one by one; the lines
# after them are tested and the file is finished.
fresh refuse
printf 'ABC $a*$b^$c$d\n3 2 2147483646 -1\n3 2 5 +1\n3 2 2147483648 -1\n7 2 20000 +3\n5 2 4294967296 +1\n5 2 5 +1\n' > in.txt
printf 'FBase=1073741789\nMAXBPD=35\n' > kbn.ini
out=$(timeout 300 ./kbnCUDA in.txt 2>&1); rc=$?
[ $rc -eq 0 ] || fail "refusals: exit $rc: $out"
got=$(verdicts kbnresults.txt | grep -e 'not done' -e 'prime' -e 'not a valid candidate')
want='Test of k = 3, b = 2, n = 2147483646, c = -1 not done: the number has 2^31 bits or more, more than this program handles.
3*2^5+1 is prime! (2 decimal digits, Trial divisions)  Time: T.
Test of k = 3, b = 2, n = 2147483648, c = -1 not done: the number has 2^31 bits or more, more than this program handles.
Test of k = 7, b = 2, n = 20000, c = 3 not done: no FFT length up to 33554432 holds the products of a 20003-bit number with multiplier 1073741789.
5*2^4294967296+1 is not a valid candidate (too large for this program).
5*2^5+1 is not prime. (Trial divisions)  Time: T.'
[ "$got" = "$want" ] || fail "refusals: $got"
grep -qx 'WorkDone=1' kbn.ini || fail "refusals: the file is not done: $(cat kbn.ini)"
# A refused single number is a failed run.
out=$(timeout 60 ./kbnCUDA -q'3*2^2147483646-1' 2>&1); rc=$?
[ $rc -ne 0 ] || fail "-q refusal exit 0"
[ "$(grep -c 'not done' kbnresults.txt)" = 4 ] || fail "-q refusal: $(cat kbnresults.txt)"
out=$(timeout 60 ./kbnCUDA -q'3*0^5+1' 2>&1); rc=$?
[ $rc -ne 0 ] || fail "-q base 0 exit 0"
grep -q '^Test not done because the base 0 is not at least 1.$' kbnresults.txt || fail "-q base 0: $(cat kbnresults.txt)"
out=$(timeout 60 ./kbnCUDA -q'5*2^4294967296+1' 2>&1); rc=$?
[ $rc -ne 0 ] || fail "-q too large exit 0"
grep -q '^5\*2^4294967296+1 is not a valid candidate (too large for this program).$' kbnresults.txt || fail "-q too large: $(cat kbnresults.txt)"

# Hostile numeric settings are taken to their range, each said once, and
# the number is still tested.
fresh settings
printf 'DiskWriteTime=9223372036854775807\nPriority=-2147483648\nMaxRoundOff=nan\nMAXBPD=1e99\nError_Count=2147483647\nOutputIterations=-9223372036854775808\n' > kbn.ini
out=$(timeout 120 ./kbnCUDA -q'2^4423-1' 2>&1); rc=$?
[ $rc -eq 0 ] || fail "hostile settings: exit $rc: $out"
want='The value 9223372036854775807 of DiskWriteTime is out of range (0 to 999999); 999999 is used.
The value -2147483648 of Priority is out of range (1 to 10); 1 is used.
The value nan of MaxRoundOff is out of range (0.05 to 0.49); 0.4 is used.
The value 1e99 of MAXBPD is out of range (10 to 53); 53 is used.
1*2^4423-1 is a Fermat Probable prime! (1332 decimal digits)  Time: T.
1*2^4423-1 is prime! (1332 decimal digits)  Time: T.'
[ "$(verdicts kbnresults.txt)" = "$want" ] || fail "hostile settings: $(cat kbnresults.txt)"

# A missing input file.
fresh missing
out=$(timeout 60 ./kbnCUDA nosuch.txt); rc=$?
[ $rc -ne 0 ] || fail "missing input exit 0"
[ "$out" = "Could not open the input file nosuch.txt: No such file or directory" ] || fail "missing input: $out"
# An input that cannot be read is not a finished one.
mkdir folder.txt
out=$(timeout 60 ./kbnCUDA folder.txt); rc=$?
[ $rc -ne 0 ] || fail "unreadable input exit 0"
[ "$out" = "Could not read the input file folder.txt: Is a directory" ] || fail "unreadable input: $out"
! grep -qix 'WorkDone=1' kbn.ini || fail "unreadable input marked done: $(cat kbn.ini)"

# A results file that cannot be opened: the log holds the error line once,
# then every verdict whole; the screen says so once.
fresh results
mkdir kbnresults.txt
printf 'ABC $a*$b^$c$d\n3 2 5 +1\n5 2 5 +1\n' > in.txt
out=$(timeout 60 ./kbnCUDA in.txt); rc=$?
[ $rc -ne 0 ] || fail "unopenable results exit 0"
[ "$out" = "Could not write the results file kbnresults.txt: Is a directory" ] || fail "unopenable results: $out"
want='Error opening the results file ; see result below :
3*2^5+1 is prime! (2 decimal digits, Trial divisions)  Time: T.
5*2^5+1 is not prime. (Trial divisions)  Time: T.'
[ "$(verdicts kbnprime.log)" = "$want" ] || fail "log: $(cat kbnprime.log)"

# A configuration line without '=' is reported once, however often the file is read.
fresh illegal
printf 'ABC $a*$b^$c$d\n3 2 5 +1\n5 2 5 +1\n7 2 5 +1\n' > in.txt
printf 'junk line\n' > kbn.ini
timeout 60 ./kbnCUDA in.txt > /dev/null; rc=$?
[ $rc -eq 0 ] || fail "illegal line exit $rc"
[ "$(grep -c 'Illegal line in INI file: junk line' kbnresults.txt)" = 1 ] || fail "illegal line: $(cat kbnresults.txt)"

# A file-size limit: the results file at the limit makes the verdict write
# fail (no SIGXFSZ), the verdict goes to the log and the exit status says so.
fresh fsize
printf 'ABC $a*$b^$c$d\n3 2 5 +1\n' > in.txt
head -c 65536 /dev/zero | tr '\0' 'r' > kbnresults.txt
out=$(ulimit -f 64; timeout 60 ./kbnCUDA in.txt 2>&1); rc=$?
[ $rc -ne 0 ] && [ $rc -lt 128 ] || fail "size limit on results: exit $rc: $out"
[ "$out" = "Could not write the results file kbnresults.txt: File too large" ] || fail "size limit on results: $out"
[ "$(stat -c %s kbnresults.txt)" = 65536 ] || fail "the results file changed: $(stat -c %s kbnresults.txt)"
grep -q '^3\*2^5+1 is prime!' kbnprime.log || fail "the verdict is not in the log: $(cat kbnprime.log)"
# The output file of primes at the limit: the prime is in the results file,
# the output file is left as it was, and the exit status says so.
rm -f kbnresults.txt kbnprime.log kbn.ini
head -c 65536 /dev/zero | tr '\0' 'p' > in.res
out=$(ulimit -f 64; timeout 60 ./kbnCUDA in.txt 2>&1); rc=$?
[ $rc -ne 0 ] && [ $rc -lt 128 ] || fail "size limit on the output file: exit $rc: $out"
[ "$out" = "Could not write the output file in.res: File too large" ] || fail "size limit on the output file: $out"
[ "$(stat -c %s in.res)" = 65536 ] || fail "the output file changed: $(stat -c %s in.res)"
grep -q '^3\*2^5+1 is prime!' kbnresults.txt || fail "the verdict is not in the results: $(cat kbnresults.txt)"
rm -f in.res kbnresults.txt
# A checkpoint beyond the limit: the write fails with a message, no
# checkpoint is left half written, and the stopped run ends by itself.
rm -f kbnresults.txt kbnprime.log
(ulimit -f 64; exec ./kbnCUDA -q'2^756839-1' > first.out 2>&1) &
bg=$!
for i in $(seq 1 300); do
  grep -qx "Pid=$bg" kbn.ini 2>/dev/null && break
  sleep 0.1
done
grep -qx "Pid=$bg" kbn.ini || fail "size limit: no Pid: $(cat kbn.ini 2>&1)"
kill -INT "$bg"
wait "$bg"; rc=$?; bg=
[ $rc -eq 0 ] || fail "size limit on a checkpoint: exit $rc"
grep -q '^Error writing intermediate file: z' kbnresults.txt || fail "checkpoint failure: $(cat kbnresults.txt)"
[ -z "$(ls -A | grep -E '^[zusLF][0-9]{7}')" ] || fail "a checkpoint was left: $(ls -A)"
# No room at all (as on a full disk): the input file cannot be recorded.
rm -f kbn.ini
out=$(ulimit -f 0; timeout 60 ./kbnCUDA in.txt 2>&1); rc=$?
[ $rc -ne 0 ] && [ $rc -lt 128 ] || fail "no room: exit $rc: $out"
want='Could not write the configuration file kbn.ini: File too large
The input file in.txt could not be recorded in kbn.ini; nothing is tested.'
[ "$out" = "$want" ] || fail "no room: $out"

# A read-only folder, as a user who may not write it.
fresh readonly
printf 'ABC $a*$b^$c$d\n3 2 5 +1\n' > in.txt
chmod 755 "$tmp"
as=
if [ "$(id -u)" = 0 ]; then
  command -v setpriv > /dev/null && as="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
if [ "$(id -u)" != 0 ] || [ -n "$as" ]; then
  chmod 555 .
  out=$(timeout 60 $as ./kbnCUDA in.txt); rc=$?
  [ $rc -ne 0 ] || fail "read-only folder exit 0"
  [ "$out" = "Could not open the lock file kbn.ini.lock: Permission denied" ] || fail "read-only folder: $out"
  # With the lock file there already, the configuration cannot be written.
  chmod 755 .
  touch kbn.ini.lock
  chmod 555 .
  out=$(timeout 60 $as ./kbnCUDA in.txt); rc=$?
  [ $rc -ne 0 ] || fail "read-only folder with a lock file exit 0"
  case "$out" in "Could not write the configuration file kbn.ini: Permission denied"*) ;; *) fail "read-only folder with a lock file: $out" ;; esac
  [ ! -e kbnresults.txt ] || fail "read-only folder: a results file"
  chmod 755 .
fi
echo ok
