#!/bin/bash
# Crash safety of long tests: a Gerbicz-checked Proth test and a
# Lucas-Lehmer-Riesel test are killed with SIGKILL at several points.  With
# DiskWriteTime=0 (whole minutes; 0 saves at the first time check after the
# clock has moved on, about every second) the newest save is never much more
# than a second old at the kill, every resume starts further on, and the last
# run ends with the verdict and RES64 of an uninterrupted run.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnkill.XXXXXX)
pids=
trap 'for p in $pids; do kill -9 "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
verdict() { grep -a -E 'is (not )?prime' "$1/kbnresults.txt" 2>/dev/null | sed -E 's/ +Time ?: .*//'; }
resumedAt() { tr '\r' '\n' < "$1" | grep -a -o -E 'Resuming .* at (bit|iteration) [0-9]+' | head -1 | grep -o -E '[0-9]+$'; }

# label, expression, options; each killed run lasts `segment` seconds.
segment=2
maxage=1.6
killCase() {
  local label="$1" expr="$2" opts="$3"
  local whole="$tmp/$label.whole" cut="$tmp/$label.cut"
  mkdir -p "$whole" "$cut"
  cp "$bin" "$whole/kbnCUDA"
  cp "$bin" "$cut/kbnCUDA"
  printf 'DiskWriteTime=0\n' > "$cut/kbn.ini"
  # The uninterrupted run goes alongside.
  (cd "$whole" && exec timeout -k 5 300 ./kbnCUDA "-q$expr" $opts > whole.out) &
  local wpid=$!
  pids="$pids $wpid"

  local last=0 k pid now name age at
  for k in 1 2 3; do
    (cd "$cut" && exec ./kbnCUDA "-q$expr" $opts -d > "run$k.out") &
    pid=$!
    pids="$pids $pid"
    sleep "$segment"
    kill -0 "$pid" 2>/dev/null || fail "$label: run $k ended before its kill: $(tail -c 300 "$cut/run$k.out")"
    kill -9 "$pid"
    now=$(date +%s.%N)
    wait "$pid" 2>/dev/null
    if [ "$k" -gt 1 ]; then
      at=$(resumedAt "$cut/run$k.out")
      [ -n "$at" ] || fail "$label: run $k did not resume: $(tail -c 300 "$cut/run$k.out")"
      [ "$at" -gt "$last" ] || fail "$label: run $k resumed at $at, not beyond $last"
      last=$at
    fi
    name=$(ls "$cut" | grep -E '^z[0-9]{7}$')
    [ -n "$name" ] || fail "$label: no save file after kill $k: $(ls "$cut")"
    age=$(awk -v a="$now" -v b="$(stat -c %.3Y "$cut/$name")" 'BEGIN { printf "%.3f", a - b }')
    awk -v a="$age" -v m="$maxage" 'BEGIN { exit !(a <= m) }' ||
      fail "$label: after kill $k the newest save was $age s old"
    ! verdict "$cut" | grep -q . || fail "$label: a verdict before the last run: $(verdict "$cut")"
  done
  (cd "$cut" && timeout -k 5 300 ./kbnCUDA "-q$expr" $opts -d > final.out) || fail "$label: last run failed"
  at=$(resumedAt "$cut/final.out")
  [ -n "$at" ] && [ "$at" -gt "$last" ] || fail "$label: last run resumed at '${at}', after $last"
  wait "$wpid" || fail "$label: uninterrupted run failed"
  local want got
  want=$(verdict "$whole")
  got=$(verdict "$cut")
  [ -n "$want" ] || fail "$label: no verdict from the uninterrupted run"
  [ "$got" = "$want" ] || fail "$label: resumed verdict '$got', uninterrupted '$want'"
  ! grep -a -q 'ERROR' "$cut/kbnresults.txt" || fail "$label: errors: $(grep -a ERROR "$cut/kbnresults.txt")"
  ls "$cut" | grep -q -E '^z[0-9]{7}' && fail "$label: save files left: $(ls "$cut")"
  return 0
}

# One Gerbicz block covers the whole Proth test (GerbiczCompareInterval
# 1000000): without saves on the timer every kill would lose the whole run.
killCase proth '5*2^120001+1' ''
tr '\r' '\n' < "$tmp/proth.cut/final.out" | grep -a -q 'Gerbicz error check passed' ||
  fail "proth: the resumed block was not checked: $(tail -c 300 "$tmp/proth.cut/final.out")"
# Verify=1 leaves out the Fermat pre-test: the proof itself is killed.  The
# test must outlast the three killed runs on a fast machine (about 10 s alone
# here, as the Proth test).
killCase llr '3*2^160000-1' '-oVerify=1'
echo ok
