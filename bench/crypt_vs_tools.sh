#!/bin/sh
# The figures the crypt benchmark is judged against, printed in the same run:
# OpenSSL's one-core rate for the ciphers in 4096-byte units, cryptsetup's
# PBKDF2 rates, unlock times of cryptsetup and bdeinfo on volumes they made or
# accept beside ours on the same volumes, dislocker-file's decryption, then
# the crypt benchmarks (release build, zelto-bench) themselves.
#   bench/crypt_vs_tools.sh [build/release [zelto-bench options]]
set -eu
build=${1:-build/release}
[ $# -gt 0 ] && shift
bench="$build/bench/zelto-bench"
for c in aes-128-xts aes-256-xts aes-256-cbc; do
  openssl speed -evp $c -decrypt -bytes 4096 -seconds 3 2>/dev/null | tail -1
done
for h in sha1 sha256 sha512; do
  cryptsetup benchmark --pbkdf pbkdf2 --hash $h 2>/dev/null | tail -1
done
"$bench" --benchmark_filter='Pbkdf2' 2>/dev/null | grep '^BM_'

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
best3() {  # label command... : the shortest of three runs, CPU (user + system) and wall clock
  label=$1
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f '%U %S %e' -o "$tmp/time" "$@" >/dev/null 2>&1 || true
    tail -1 "$tmp/time"
  done | awk -v l="$label" '{ c = $1 + $2; if (NR == 1 || c < bc) { bc = c; bw = $3 } }
    END { printf "%s: %.3f s CPU, %.3f s wall (best of 3)\n", l, bc, bw }'
}
ours() {  # label kind volume password-file : our unlock of the same volume
  ZELTO_UNLOCK_KIND=$2 ZELTO_UNLOCK_VOLUME=$3 ZELTO_UNLOCK_PASSWORD_FILE=$4 \
    "$bench" --benchmark_filter='^BM_UnlockByPassword' 2>/dev/null |
    awk -v l="$1" '/^BM_Unlock/ { printf "%s: %.3f s CPU, %.3f s wall (mean of 3)\n", l, $4 / 1000, $2 / 1000 }'
}

# LUKS: unlocking by passphrase against `cryptsetup luksDump
# --dump-volume-key` with the same passphrase (cryptsetup's own timing of
# each key derivation, about a second here).
printf 'zelto-bench-passphrase' >"$tmp/pw"
luks() {  # name luksFormat options...
  name=$1
  shift
  truncate -s 20M "$tmp/$name"
  cryptsetup luksFormat --batch-mode --key-file "$tmp/pw" --iter-time 1000 "$@" "$tmp/$name" >/dev/null
  best3 "cryptsetup luksDump --dump-volume-key, $name" \
    cryptsetup luksDump --dump-volume-key --batch-mode --key-file "$tmp/pw" "$tmp/$name"
  ours "zelto open_luks, $name" luks "$tmp/$name" "$tmp/pw"
}
luks luks1-sha256 --type luks1 --hash sha256
luks luks2-pbkdf2-sha512 --type luks2 --pbkdf pbkdf2 --hash sha512
luks luks2-argon2id --type luks2 --pbkdf argon2id --pbkdf-memory 262144 --pbkdf-parallel 4

# BitLocker: a password unlock by bdeinfo and a whole-volume decryption by
# dislocker-file, on a generator volume (8 MiB, AES-128-XTS), beside ours.
python3 "$(dirname "$0")/../zelto-core/tests/crypt/gen_bitlocker.py" "$tmp" xts128 diffuser256
pass=$(cat "$tmp/password")
printf '%s' "$pass" >"$tmp/blpw"
best3 "bdeinfo -p" bdeinfo -p "$pass" "$tmp/xts128.img"
ours "zelto open_bitlocker -p" bitlocker "$tmp/xts128.img" "$tmp/blpw"
# dislocker-file refuses to write over an existing output file.
best3 "dislocker-file -u, 8 MiB AES-128-XTS" \
  sh -c 'rm -f "$1/o1"; dislocker-file -V "$1/xts128.img" -u"$2" -- "$1/o1"' - "$tmp" "$pass"
best3 "dislocker-file -f, 2 MiB AES-256-CBC + diffuser" \
  sh -c 'rm -f "$1/o2"; dislocker-file -V "$1/diffuser256.img" -f "$1/diffuser256.bek" -- "$1/o2"' - "$tmp"
# The crypt benchmarks only: the program holds the other files' too.
"$bench" --benchmark_filter='^BM_(BitLocker|OpenSsl(Cbc|Xts)|PageCached(BitLocker|Luks)|Pbkdf2|RecoverFromLuks|SectorsXts|Volume(CbcEssiv|Xts)|UnlockByPassword)' "$@"
