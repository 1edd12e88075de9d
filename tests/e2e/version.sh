#!/bin/bash
# -v prints the version line and exits 0.
set -u
bin="$1"
out=$("$bin" -v); rc=$?
[ $rc -eq 0 ] || { echo "exit code $rc"; exit 1; }
[ "$out" = "Primality Testing of k*b^n+/-1 Program - GPU Version 4.0.0 ; linked with CUDA Version 12.0.0" ] || { echo "got: $out"; exit 1; }
echo ok
