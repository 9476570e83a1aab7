#!/bin/sh
# The figures the crypt benchmark is judged against, printed in the same run:
# OpenSSL's one-core rate for the two ciphers in 4096-byte units and
# cryptsetup's PBKDF2 rate, then bench_crypt (release build) itself.
#   bench/crypt_vs_tools.sh [build/release]
set -eu
build=${1:-build/release}
openssl speed -evp aes-256-xts -decrypt -bytes 4096 -seconds 3 2>/dev/null | tail -1
openssl speed -evp aes-256-cbc -decrypt -bytes 4096 -seconds 3 2>/dev/null | tail -1
cryptsetup benchmark --pbkdf pbkdf2 --hash sha256 2>/dev/null | tail -1
"$build/bench/bench_crypt"
