#!/bin/bash
# Two copies started together on one configuration file: exactly one runs, the
# other is refused with its message and a non-zero exit status. Each trial
# stops the runner with SIGINT, so every trial is bounded.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbninst.XXXXXX)
pids=
trap 'for p in $pids; do kill -9 "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
cp "$bin" "$tmp/kbnCUDA"
cd "$tmp" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

# Ends when one of the two has exited (at most 60 s); prints its index.
first_exit() {
  for i in $(seq 1 600); do
    kill -0 "$1" 2>/dev/null || { echo 1; return; }
    kill -0 "$2" 2>/dev/null || { echo 2; return; }
    sleep 0.1
  done
  echo 0
}

for trial in $(seq 1 8); do
  rm -f kbn.ini kbnresults.txt '$temp.npg' '$temp.res' [zusLF][0-9][0-9][0-9][0-9][0-9][0-9][0-9]*
  # Long enough that the runner is still at work when the other is refused.
  ./kbnCUDA -q'2^756839-1' > 1.out & p1=$!
  ./kbnCUDA -q'3*2^756840-1' > 2.out & p2=$!
  pids="$p1 $p2"
  f=$(first_exit "$p1" "$p2")
  [ "$f" != 0 ] || fail "trial $trial: both copies still running after 60 s"
  if [ "$f" = 1 ]; then loser=$p1 runner=$p2 lout=1.out; else loser=$p2 runner=$p1 lout=2.out; fi
  wait "$loser"; rc=$?
  [ $rc -ne 0 ] || fail "trial $trial: the refused copy exited 0"
  [ "$(cat $lout)" = "Another kbnCUDA is already running!" ] || fail "trial $trial: refused copy said: $(cat $lout)"
  kill -0 "$runner" 2>/dev/null || fail "trial $trial: the runner ended too"
  for i in $(seq 1 300); do
    grep -qx "Pid=$runner" kbn.ini 2>/dev/null && break
    sleep 0.1
  done
  grep -qx "Pid=$runner" kbn.ini || fail "trial $trial: the runner recorded no Pid: $(cat kbn.ini 2>&1)"
  kill -INT "$runner"
  wait "$runner"; rc=$?
  pids=
  [ $rc -eq 0 ] || fail "trial $trial: stopped runner exit $rc"
done

# A lock file that is a symbolic link is not followed: the run is refused and
# the link's target is not created.
rm -f kbn.ini kbn.ini.lock
ln -s target.txt kbn.ini.lock
out=$(timeout 60 ./kbnCUDA -q'2^127-1'); rc=$?
[ $rc -ne 0 ] || fail "a linked lock file: exit 0"
case "$out" in "Could not open the lock file kbn.ini.lock"*) ;; *) fail "a linked lock file: $out" ;; esac
[ ! -e target.txt ] || fail "the link was followed"
rm -f kbn.ini.lock

# Another file set is another configuration: both copies run.
out=$(timeout 60 ./kbnCUDA -a3 -q'2^127-1'); rc=$?
[ $rc -eq 0 ] || fail "-a3 exit $rc: $out"
[ "$(stat -c %a kbn0003.ini.lock)" = 644 ] || fail "lock file mode $(stat -c %a kbn0003.ini.lock)"
echo ok
