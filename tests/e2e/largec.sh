#!/bin/bash
# Numbers k*2^n+c with a large |c| given with -q: one set-up each, no
# round-off errors, and verdicts that agree with GMP (primes: GMP's
# mpz_probab_prime_p; composites: the RES64 of 3^(N-1) mod N from an
# independent big-integer computation).  Then a damaged FFT_Increment in
# kbn.ini, or one given with -o: a message, and the same verdict, with no
# crash and no giant allocation.
set -u
bin="$1"
tmp=$(mktemp -d /tmp/kbnlargec.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cp "$bin" "$tmp/kbnCUDA"
cd "$tmp" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
masked() { grep -v '^\[' kbnresults.txt | sed -E 's/Time ?: [0-9.]+ (ms|sec)\./Time: T./'; }

while read -r e want; do
  rm -f kbnresults.txt
  out=$(timeout 120 ./kbnCUDA -d "-q$e" | tr '\r' '\n'); rc=$?
  [ $rc -eq 0 ] || fail "-q$e exit $rc: $out"
  starts=$(grep -c '^Starting Fermat PRP test' <<< "$out")
  [ "$starts" -eq 1 ] || fail "-q$e set up $starts times: $out"
  ! grep -qE 'ROUND OFF|Restarting|Fatal' <<< "$out" || fail "-q$e had errors: $out"
  got=$(masked | head -1)
  case "$want" in
    prime) [[ "$got" == "$e is a Fermat Probable prime! ("*" decimal digits)  Time: T." ]] || fail "-q$e: $got"
           masked | grep -qF "$e is Fermat, Lucas and Frobenius PRP!" || fail "-q$e: $(masked)" ;;
    *) [ "$got" = "$e is not prime.  RES64: $want.  Time: T." ] || fail "-q$e: $got" ;;
  esac
done <<'EOF'
2^5000+1048633 EB88F7D2D128D199
2^5000+1050435 prime
2^5000-1051497 prime
3*2^4000+16777217 1D0C0A959C39F9AF
3*2^4000+16778081 prime
2^4500-2147482005 prime
2^4500-2147482007 92B07521E0221BF0
7*2^3500+9237 prime
EOF

# FFT_Increment out of range, in kbn.ini or given with -o.  Memory is capped:
# a runaway length would fail to allocate instead of passing.
for v in 2147483647 99999999 -5 4294967297; do
  for how in ini opt; do
    rm -f kbnresults.txt kbn.ini
    if [ $how = ini ]; then
      printf 'FFT_Increment=%s\n' "$v" > kbn.ini
      out=$( (ulimit -v 4000000; timeout 60 ./kbnCUDA -q'2^5000+1048633') 2>&1); rc=$?
    else
      out=$( (ulimit -v 4000000; timeout 60 ./kbnCUDA -oFFT_Increment=$v -q'2^5000+1048633') 2>&1); rc=$?
    fi
    [ $rc -eq 0 ] || fail "FFT_Increment=$v ($how) exit $rc: $out"
    grep -qxF "FFT_Increment = $v is out of range (0 to 155); 0 is used." kbnresults.txt \
      || fail "FFT_Increment=$v ($how): no message: $(cat kbnresults.txt)"
    [ "$(masked | tail -1)" = "2^5000+1048633 is not prime.  RES64: EB88F7D2D128D199.  Time: T." ] \
      || fail "FFT_Increment=$v ($how): $(masked)"
  done
done
echo ok
