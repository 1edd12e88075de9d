#!/bin/bash
# Verdicts of the real binary on forms whose tests once judged another number
# or a base that tells nothing: (b^n+-1)^2-2 for every base, powers of two on
# the giant-base side, Fermat bases that are powers of b, proofs with 2 in
# the factored part, and the false-negative retry of the N+1 test.  The
# verdicts were checked with GMP (mpz_probab_prime_p).
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnv.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# One run in a folder of its own (options given with -o stay in kbn.ini).
# $1: name; then the arguments.  The results file is left in $tmp/$1.
run() {
  local d="$tmp/$1"; shift
  mkdir -p "$d"
  cp "$bin" "$d/kbnCUDA"
  ( cd "$d" && timeout 300 ./kbnCUDA "$@" > out.txt 2>&1 ); local rc=$?
  [ $rc -eq 0 ] || fail "$* exit $rc: $(cat "$d/out.txt")"
}
res() { cat "$tmp/$1/kbnresults.txt"; }
has() { grep -qF -- "$2" "$tmp/$1/kbnresults.txt" || fail "$1: no '$2' in: $(res "$1")"; }
hasnt() { ! grep -qF -- "$2" "$tmp/$1/kbnresults.txt" || fail "$1: '$2' in: $(res "$1")"; }
count() { grep -cF -- "$2" "$tmp/$1/kbnresults.txt"; }
abc() { local d="$tmp/$1"; shift; mkdir -p "$d"; printf '%s\n' "$@" > "$d/in.txt"; }

# (b^n+-1)^2-2: even for an odd base; formats 3/2 for a power-of-two base.
run sq1 '-q(3^2+1)^2-2'
has sq1 '(3^2+1)^2-2 is not prime.'
run sq2 '-q(3^2-1)^2-2'
has sq2 '(3^2-1)^2-2 is not prime.'
abc sq3 'ABC ($a^$b$c)^2-2' '3 500 1' '8 262 -1' '6 432 1' '2 15 1'
run sq3 in.txt
has sq3 '(3^500+1)^2-2 has a small factor : 2 !!'
has sq3 '(2^785-1)*2^787-1 = (2^786-1)^2 - 2 is prime!'
has sq3 '(6^432+1)^2-2 is prime!'
has sq3 '(2^14+1)*2^16-1 = (2^15+1)^2 - 2 is prime!'
hasnt sq3 '(3^500+1)^2-2 is prime'

# Powers of two on the giant-base side go to the base-2 tests.
run lb1 '-q3*2^2208+1' -oLargeBase=1
has lb1 '3*2^2208+1 is prime!'
run lb2 '-q3*8^736+1' -oLargeBase=1
has lb2 '3*2^2208+1 is prime!'
abc lb3 'ABC $a*$b^$c$d' '126 4294967296 45 +1'
run lb3 in.txt
has lb3 '126*2^1440+1 is prime!'

# Bases that are powers of b tell nothing about (2^p+1)/3 and (3^p-1)/2.
abc ws 'ABC (2^$a+1)/3' '1723' '2333'
run ws in.txt -oFBase=2
has ws 'Fermat base 2 tells nothing about (2^1723+1)/3, using 3.'
has ws '(2^1723+1)/3 is not prime.'
has ws '(2^2333+1)/3 is not prime.'
hasnt ws 'PRP'
for keys in -oFermatPRPtest=1 -oFermatPRPtest=0; do
  abc rep$keys 'ABC ($a^$b-1)/($a-1)' '3 1093' '3 1097'
  run rep$keys in.txt "$keys"
  has rep$keys 'Fermat base 3 tells nothing about (3^1093-1)/2, using 5.'
  has rep$keys '(3^1093-1)/2 is not prime.'
  has rep$keys '(3^1097-1)/2 is not prime.'
  hasnt rep$keys 'PRP'
done

# 2 in the factored part: the base and Q are non-residues, no restart.
run pm1 '-q6^489-6^389+1' -oMaxRestarts=3
has pm1 '6^489-6^389+1 is prime!'
hasnt pm1 'estart'
run pm2 '-q(10^351+1)^2-2' -oVerbose=1
has pm2 '(10^351+1)^2-2 is prime!'
[ "$(count pm2 "trying to compute gcd's")" = 1 ] || fail "pm2: not one Lucas run: $(res pm2)"
hasnt pm2 'estart'
# 3 in the factored part: the Lucas pair is a cubic non-residue, one run.
run pm3 '-q2*3^12312-1' -oVerbose=1 -oMaxRestarts=0
has pm3 '2*3^12312-1 is prime!'
[ "$(count pm3 "trying to compute gcd's")" = 1 ] || fail "pm3: not one Lucas run: $(res pm3)"
hasnt pm3 'estart'

# A suspected false negative is checked by the same test: same P, Q, RES64.
run fn '-q5*6^1002-1' -oVerify=1
has fn '5*6^1002-1 is not prime. P = '
n=$(grep -F 'may be a false negative' "$tmp/fn/kbnresults.txt" | sed -E 's/.*false negative\. //' | sort -u | wc -l)
[ "$n" = 1 ] || fail "fn: retries differ: $(res fn)"
[ "$(count fn 'may be a false negative')" = 3 ] || fail "fn: not three retries: $(res fn)"
echo ok
