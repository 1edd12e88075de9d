#!/bin/bash
# Hostile command lines, settings and input files through the real binary:
# each run ends by itself within its time limit, is not killed by a signal and,
# in the sanitized build, draws no report from AddressSanitizer or UBSan.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnhostile.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1

k332=$(printf '7%.0s' $(seq 1 332))
n=0
# run LIMIT INPUT-TEXT ARGS...: INPUT-TEXT (printf format, "-" for none) is
# written to in.txt, which is then named last on the command line.
run() {
    local limit=$1 input=$2
    shift 2
    n=$((n + 1))
    local d="$tmp/$n"
    mkdir "$d" && cp "$bin" "$d/kbnCUDA" || fail "set-up of case $n"
    local args=("$@")
    if [ "$input" != - ]; then
        printf "$input" > "$d/in.txt"
        args+=(in.txt)
    fi
    (cd "$d" && timeout -s KILL "$limit" ./kbnCUDA "${args[@]}" </dev/null >out.txt 2>&1)
    local rc=$?
    [ $rc -lt 128 ] || fail "case $n (${args[*]}): ended by signal $((rc - 128)): $(tail -n 5 "$d/out.txt")"
    if grep -qE 'runtime error|AddressSanitizer|UndefinedBehaviorSanitizer' "$d/out.txt"; then
        fail "case $n (${args[*]}): $(grep -m 3 -E 'runtime error|Sanitizer' "$d/out.txt")"
    fi
}

# Expressions.
run 60 - '-q(9^100+2147483647)^2-2'
run 60 - '-q(3*2^100+1)'
run 60 - '-q(3*2^100+1)junk'
run 60 - "-q${k332}*2^20+1"
run 60 - '-q2^99999999999999999999999-1'
run 60 - '-q(3*2^1458+1)/1531/19687'
run 60 - '-q6^1-1'
# Numeric settings far out of range.
run 60 - -oPriority=-9999999999 '-q3*2^5+1'
run 60 - -oDiskWriteTime=9223372036854775807 '-q3*2^2208+1'
run 60 - -oDiskWriteTime=-9223372036854775808 '-q3*2^2208+1'
run 60 - -oFFT_Increment=2147483647 '-q3*2^20000-1'
run 60 - -oFFT_Increment=99999999 '-q3*2^20000-1'
run 60 - -oOutputIterations=-1 '-q3*2^2208+1'
# Input files.
run 60 '1000000:P:4000000000:2:12\n3 100\n' -
run 60 '1000000:P:1:2:1024\n3 100\n' -
run 60 'ABC 4+1\n3 5 1\n' -
run 60 'ABC $a*$b^$c$d\n3 2 2147483648 +1\n3 2 5 +1\n' -
run 60 'ABC $a*$b^$c$d\n3 2 18446744073709551615 +1\n' -
run 60 'ABC $a*$b^$c$d\n3 -2 5 +1\n3 2 5 +99999999999999999999\n' -
head -c 3000000 /dev/zero | tr '\0' '7' > "$tmp/noeol"
run 60 "$(cat "$tmp/noeol")" -
echo "hostile: $n cases, none crashed or hung"
