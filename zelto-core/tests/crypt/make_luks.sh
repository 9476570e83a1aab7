#!/bin/sh
# Builds the LUKS volumes the crypt tests open: make_luks.sh <folder> <payload.py>
# For each volume NAME: NAME.img, NAME.key (the master key in hex, as
# cryptsetup dumps it), NAME.plain (the plaintext python3-cryptography
# encrypted into its data area with that key). Derivation costs are the
# smallest cryptsetup accepts, so the tests stay quick.
set -eu
out=$1
payload=$2
mkdir -p "$out"
cd "$out"
printf 'correct horse battery' > pass
printf 'second passphrase' > pass2
printf 'third one' > pass3
# A key file with bytes no passphrase holds (NUL, newline, high bytes).
printf 'key\000file\n\377\376 bytes' > keyfile

quick_pbkdf2="--pbkdf pbkdf2 --pbkdf-force-iterations 1000"
quick_argon="--pbkdf-memory 32 --pbkdf-force-iterations 4"

dump_key() {
  cryptsetup luksDump --dump-volume-key -q --key-file pass "$1.img" |
    awk '/MK dump:/ {f=1; sub(/.*MK dump:/, "")} f && /^[ \t]*([0-9a-f][0-9a-f] ?)+[ \t]*$/ {print} f && !/^[ \t]*([0-9a-f][0-9a-f] ?)+[ \t]*$/ && !/MK dump/ {f=0}' |
    tr -d ' \t\n' > "$1.key"
}

luks1() {  # name hash cipher bits
  truncate -s 4M "$1.img"
  cryptsetup luksFormat -q --type luks1 --hash "$2" -c "$3" -s "$4" $quick_pbkdf2 --key-file pass "$1.img"
  cryptsetup luksAddKey -q --key-file pass --key-slot 1 $quick_pbkdf2 --new-keyfile keyfile "$1.img"
  cryptsetup luksAddKey -q --key-file pass --key-slot 2 $quick_pbkdf2 --new-keyfile pass2 "$1.img"
  dump_key "$1"
  off=$(cryptsetup luksDump "$1.img" | awk '/^Payload offset:/ {print $3 * 512}')
  python3 "$payload" "$1.img" "$1.key" "$3" "$off" 512 0 "$1.plain"
}

luks2() {  # name cipher bits sector-size pbkdf-options
  name=$1 cipher=$2 bits=$3 sector=$4
  shift 4
  truncate -s 3M "$name.img"
  cryptsetup luksFormat -q --type luks2 -c "$cipher" -s "$bits" --sector-size "$sector" \
    --luks2-metadata-size 16k --luks2-keyslots-size 2016k --offset 4096 "$@" --key-file pass "$name.img"
  dump_key "$name"
  python3 "$payload" "$name.img" "$name.key" "$cipher" 2097152 "$sector" 0 "$name.plain"
}

luks1 l1-sha1-xts256 sha1 aes-xts-plain64 256
luks1 l1-sha256-xts512 sha256 aes-xts-plain64 512
luks1 l1-sha512-essiv sha512 aes-cbc-essiv:sha256 256
luks1 l1-rmd160-cbcplain ripemd160 aes-cbc-plain 128

luks2 l2-pbkdf2-512 aes-xts-plain64 512 512 $quick_pbkdf2 --hash sha512
luks2 l2-argon2i-4096 aes-xts-plain64 256 4096 --pbkdf argon2i $quick_argon --pbkdf-parallel 1
luks2 l2-essiv-512 aes-cbc-essiv:sha256 256 512 $quick_pbkdf2
# Four keyslots: 0 (argon2id, two lanes), 1 (key file, argon2id), 2 (pbkdf2)
# and 10 (argon2i), so that text order (10 before 2) differs from numeric.
luks2 l2-argon2id-4096 aes-xts-plain64 512 4096 --pbkdf argon2id $quick_argon --pbkdf-parallel 2
cryptsetup luksAddKey -q --key-file pass --key-slot 1 --pbkdf argon2id $quick_argon --new-keyfile keyfile l2-argon2id-4096.img
cryptsetup luksAddKey -q --key-file pass --key-slot 2 $quick_pbkdf2 --new-keyfile pass2 l2-argon2id-4096.img
cryptsetup luksAddKey -q --key-file pass --key-slot 10 --pbkdf argon2i $quick_argon --new-keyfile pass3 l2-argon2id-4096.img

# A FAT32 volume encrypted in place, as an examiner meets one: the plaintext
# must be the original file system byte for byte.
truncate -s 40M fat.orig
mkfs.fat -F 32 -s 1 -n ZELTO fat.orig >/dev/null
printf 'hello from inside\n' > hello.txt
mcopy -i fat.orig hello.txt ::/HELLO.TXT
cp fat.orig fat-reenc.img
truncate -s 56M fat-reenc.img
cryptsetup reencrypt -q --encrypt --type luks2 --reduce-device-size 16M $quick_pbkdf2 --key-file pass fat-reenc.img
dump_key fat-reenc
rm -f hello.txt
