#!/bin/bash
# The console menus of -m driven through standard input: answers reach the
# configuration file, the exit item ends with 0, end of input and SIGTERM end
# the menus without storing anything.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnmenu.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cp "$bin" "$tmp/kbnCUDA"
cd "$tmp" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
key() { grep -x "$1" kbn.ini >/dev/null || fail "kbn.ini lacks $1: $(cat kbn.ini)"; }

# Input data, preferences and priority confirmed, then the exit item.
out=$(printf '1\nin.npg\nout.txt\n5\ny\n5\n20\n50000\n15\nn\n\n6\n4\n\n3\n' | timeout -k 5 60 ./kbnCUDA -m); rc=$?
[ $rc -eq 0 ] || fail "exit item: exit $rc"
case "$out" in $'\t     Main Menu\n\n\t 1.  Test/Input Data\n'*) ;; *) fail "menu text: $out" ;; esac
for k in Work=0 PgenInputFile=in.npg PgenOutputFile=out.txt PgenLine=5 WorkDone=0 OutputIterations=20 \
         ResultsFileIterations=50000 DiskWriteTime=15 TwoBackupFiles=0 Priority=4; do
  key "$k"
done

# A refused confirmation stores nothing; end of input ends the menus with 0.
rm -f kbn.ini
out=$(printf '6\n9\nn\n' | timeout -k 5 60 ./kbnCUDA -m); rc=$?
[ $rc -eq 0 ] || fail "end of input: exit $rc"
case "$out" in *'End of input: leaving the menus.'*) ;; *) fail "end of input text: $out" ;; esac
! grep -q Priority kbn.ini 2>/dev/null || fail "refused priority written: $(cat kbn.ini)"
out=$(timeout -k 5 60 ./kbnCUDA -m </dev/null); rc=$?
[ $rc -eq 0 ] || fail "empty input: exit $rc"

# SIGTERM while the menu waits: the answer being typed ends the dialogue,
# nothing is stored and the program ends.
rm -f kbn.ini
mkfifo answers
timeout -k 5 60 ./kbnCUDA -m <answers >screen.txt &
pid=$!
exec 3>answers
printf '1\nkill.npg\n' >&3
for i in $(seq 600); do
  grep -q 'Output file (Results)' screen.txt && break
  sleep 0.1
done
grep -q 'Output file (Results)' screen.txt || fail "no prompt: $(cat screen.txt)"
kill -TERM $pid
# The answer goes in only once the signal has been taken: an answer that came
# first would be read as usual and the next question would wait for ever.
for i in $(seq 600); do
  grep -q 'Caught signal' screen.txt && break
  sleep 0.1
done
printf 'kill.txt\n' >&3
wait $pid; rc=$?
exec 3>&-
[ $rc -eq 0 ] || fail "SIGTERM: exit $rc"
grep -q 'Caught signal' screen.txt || fail "SIGTERM text: $(cat screen.txt)"
! grep -q Accept screen.txt || fail "confirmation asked after SIGTERM"
! grep -q PgenInputFile kbn.ini 2>/dev/null || fail "answers stored after SIGTERM: $(cat kbn.ini)"
echo ok
