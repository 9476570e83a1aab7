#!/bin/sh
# The figures the crypt benchmark is judged against, printed in the same run:
# OpenSSL's one-core rate for the two ciphers in 4096-byte units and
# cryptsetup's PBKDF2 rate, BitLocker's tools on a generator volume, then
# bench_crypt (release build) itself.
#   bench/crypt_vs_tools.sh [build/release [bench_crypt options]]
set -eu
build=${1:-build/release}
[ $# -gt 0 ] && shift
openssl speed -evp aes-256-xts -decrypt -bytes 4096 -seconds 3 2>/dev/null | tail -1
openssl speed -evp aes-256-cbc -decrypt -bytes 4096 -seconds 3 2>/dev/null | tail -1
openssl speed -evp aes-128-xts -decrypt -bytes 4096 -seconds 3 2>/dev/null | tail -1
# BitLocker: a password unlock by bdeinfo and a whole-volume decryption by
# dislocker-file, on a generator volume (8 MiB, AES-128-XTS), beside
# BM_BitLockerStretch and the BitLocker read rates below.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$(dirname "$0")/../zelto-core/tests/crypt/gen_bitlocker.py" "$tmp" xts128 diffuser256
pass=$(cat "$tmp/password")
timed() {  # label command...
  label=$1
  shift
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  awk -v a="$t0" -v b="$(date +%s.%N)" -v l="$label" 'BEGIN { printf "%s: %.2f s\n", l, b - a }'
}
timed "bdeinfo -p" bdeinfo -p "$pass" "$tmp/xts128.img"
timed "dislocker-file -u, 8 MiB AES-128-XTS" dislocker-file -V "$tmp/xts128.img" -u"$pass" -- "$tmp/o1"
timed "dislocker-file -f, 2 MiB AES-256-CBC + diffuser" \
  dislocker-file -V "$tmp/diffuser256.img" -f "$tmp/diffuser256.bek" -- "$tmp/o2"
cryptsetup benchmark --pbkdf pbkdf2 --hash sha256 2>/dev/null | tail -1
"$build/bench/bench_crypt" "$@"
