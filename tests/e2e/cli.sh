#!/bin/bash
# Start-up of the binary: exit codes and texts of the options, the -o pairs in
# the configuration file, the device check, the refused menus and detaching.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbncli.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cp "$bin" "$tmp/kbnCUDA"
cd "$tmp" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

usage=$'Usage: kbnCUDA [-aN] [-bdhmoqv] [-wDIR] [input file name]\n-aN\tUse an alternate set of INI and output files.\n-bN\tRun in the background.\n-d\tPrint detailed information to stdout.\n-h\tPrint this.\n-m\tMenu to configure kbnCUDA.\n-okeyword=value\tSet an option in .ini file.\n-q"expression"\tTest a single k*b^n+c number.\n-v\tPrint the version number.\n-wDIR\tRun from a different working directory.'

# The executable's folder is where the files go, whatever the caller's folder.
mkdir elsewhere
out=$(cd elsewhere && ../kbnCUDA -h); rc=$?
[ $rc -eq 1 ] || fail "-h exit $rc"
[ "$out" = "$usage" ] || fail "-h text: $out"

out=$(./kbnCUDA -k); rc=$?
[ $rc -eq 1 ] || fail "invalid switch exit $rc"
[ "$out" = "Invalid switch"$'\n'"$usage" ] || fail "invalid switch text: $out"

for e in '2^10-3^5+1' '2^10+2^5+1' '3*2^' 'x' '3*2^5'; do
  out=$(./kbnCUDA "-q$e"); rc=$?
  [ $rc -eq 2 ] || fail "-q$e exit $rc"
  [ "$out" = "Invalid expression in command line." ] || fail "-q$e text: $out"
done
# Refused before any file was named: nothing written.
[ -z "$(ls -A | grep -v -e '^kbnCUDA$' -e '^elsewhere$')" ] || fail "files left: $(ls -A)"

# -o pairs move above the Time line; the device number past the count is refused.
printf 'Alpha=1\nGPUDEVICE=0\nBeta=2\nTime=5\nGPUDEVICE=8\n' > kbn.ini
out=$(./kbnCUDA -oGPUDEVICE=5 -oalpha=3 -oNoEquals); rc=$?
[ $rc -eq 2 ] || fail "device refusal exit $rc"
[ "$out" = "device_number = 5 >= device_count = 1 ... exiting" ] || fail "device text: $out"
want=$'Beta=2\nGPUDEVICE=5\nalpha=3\nTime=5\nGPUDEVICE=8'
[ "$(cat kbn.ini)" = "$want" ] || fail "kbn.ini after -o: $(cat kbn.ini)"

# -a selects the numbered set.
out=$(./kbnCUDA -a7 -oGPUDEVICE=3); rc=$?
[ $rc -eq 2 ] || fail "-a7 exit $rc"
grep -qx 'GPUDEVICE=3' kbn0007.ini || fail "kbn0007.ini: $(cat kbn0007.ini 2>&1)"

# The menus hand over to the tests only when "continue" is chosen.
out=$(./kbnCUDA -m -oGPUDEVICE=6 < /dev/null); rc=$?
[ $rc -eq 0 ] || fail "-m at end of input exit $rc"
case "$out" in *"Your choice: "*"no test is run"*) ;; *) fail "-m at end of input: $out" ;; esac
out=$(printf '2\n' | ./kbnCUDA -m); rc=$?
[ $rc -eq 2 ] || fail "-m continue exit $rc"
case "$out" in *"device_number = 6 >= device_count = 1 ... exiting") ;; *) fail "-m continue: $out" ;; esac

# -b3 leaves one detached process working with set 2; the caller returns 0 at once.
out=$(./kbnCUDA -b3 -a5 -oGPUDEVICE=9 -oMarker=b3); rc=$?
[ $rc -eq 0 ] || fail "-b3 exit $rc"
[ -z "$out" ] || fail "-b3 printed: $out"
for i in $(seq 1 200); do
  grep -qx 'Marker=b3' kbn0002.ini 2>/dev/null && break
  sleep 0.1
done
grep -qx 'Marker=b3' kbn0002.ini || fail "detached run wrote no kbn0002.ini"
[ ! -e kbn0005.ini ] || fail "-a5 used with -b3"

# -b0 stays in the foreground.
out=$(./kbnCUDA -b0 -oGPUDEVICE=4); rc=$?
[ $rc -eq 2 ] || fail "-b0 exit $rc"
[ "$out" = "device_number = 4 >= device_count = 1 ... exiting" ] || fail "-b0 text: $out"
echo ok
