#!/bin/sh
# Rebuilds smallproof/aprcltables.cpp from the generator.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
c++ -O2 -std=c++17 -fopenmp -o "$tmp/gen" gen_aprcl_tables.cpp
"$tmp/gen" "$tmp/aprcltables.cpp"
mv "$tmp/aprcltables.cpp" ../aprcltables.cpp
rm -rf "$tmp"
