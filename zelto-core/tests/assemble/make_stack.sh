#!/bin/bash
# One disk holding a whole storage stack, made by the field's own tools:
#   GPT (sgdisk) with partition 1 a LUKS2 volume (a FAT32 encrypted in place
#   by cryptsetup reencrypt --encrypt) and partitions 2 and 3 of type Linux
#   RAID carrying the two members of an md RAID 1 (the md tests' generator,
#   checked by mdadm --examine), whose array holds an LVM2 physical volume
#   (pvcreate and vgcreate on a loop device over the array's bytes; the
#   logical volume by vgcfgrestore) with an NTFS volume in its LV.
# Both file systems hold two files and two deleted ones (what a quick scan
# lists). Usage: make_stack.sh OUTDIR; writes disk.img, pass, fat.img,
# ntfs.img (the volumes as made), luks.key (the volume key) and *.sha
# (sha256sum of each deleted file, by name).
set -euo pipefail
export LVM_SUPPRESS_FD_WARNINGS=1 MTOOLS_SKIP_CHECK=1
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
loop=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" || true
  rm -rf "$work"
}
trap cleanup EXIT
printf 'senha da pilha' >"$out/pass"
head -c 200000 /dev/urandom >"$work/foto.jpg"
seq 1 30000 >"$work/lista.txt"
head -c 100000 /dev/urandom >"$work/guarda.bin"
seq 5 9000 >"$work/nota.txt"

# FAT32, 40 MiB, two files then deleted ones.
truncate -s 40M "$out/fat.img"
mkfs.fat -F 32 -s 1 -n PILHAFAT "$out/fat.img" >/dev/null
mcopy -i "$out/fat.img" "$work/guarda.bin" "$work/nota.txt" "$work/foto.jpg" "$work/lista.txt" ::/
mdel -i "$out/fat.img" ::/foto.jpg ::/lista.txt

# NTFS, 24 MiB, the same.
truncate -s 24M "$out/ntfs.img"
mkntfs -Q -F -s 512 -c 4096 "$out/ntfs.img" >/dev/null 2>&1
for f in guarda.bin nota.txt foto.jpg lista.txt; do ntfscp -q "$out/ntfs.img" "$work/$f" "$f"; done
mkdir "$work/mnt"
ntfs-3g -o no_detach "$out/ntfs.img" "$work/mnt" &
ntfs_pid=$!
for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
rm "$work/mnt/foto.jpg" "$work/mnt/lista.txt"
umount "$work/mnt"
wait "$ntfs_pid"
for f in foto.jpg lista.txt; do sha256sum <"$work/$f" | cut -c1-64 >"$out/$f.sha"; done

# LUKS2 over the FAT, encrypted in place.
cp "$out/fat.img" "$work/luks.img"
truncate -s 56M "$work/luks.img"
cryptsetup reencrypt -q --encrypt --type luks2 --reduce-device-size 16M --pbkdf pbkdf2 \
  --pbkdf-force-iterations 1000 --key-file "$out/pass" "$work/luks.img"
cryptsetup luksDump --dump-volume-key -q --key-file "$out/pass" "$work/luks.img" |
  awk '/MK dump:/ {f=1; sub(/.*MK dump:/, "")} f && /^[ \t]*([0-9a-f][0-9a-f] ?)+[ \t]*$/ {print} f && !/^[ \t]*([0-9a-f][0-9a-f] ?)+[ \t]*$/ && !/MK dump/ {f=0}' |
  tr -d ' \t\n' >"$out/luks.key"

# The array's bytes: an LVM2 PV of group "pilha" with the LV "dados".
truncate -s 32M "$work/array.img"
loop=$(losetup -f --show "$work/array.img")
cfg="devices { filter=[\"a|^$loop\$|\",\"r|.*|\"] obtain_device_list_from_udev=0 } activation { udev_sync=0 udev_rules=0 } backup { backup=0 archive=0 }"
pvcreate -q --config "$cfg" "$loop"
vgcreate -q --config "$cfg" -s 1M pilha "$loop"
vgcfgbackup -q --config "$cfg" -f "$work/base.txt" pilha
python3 -c "
import sys
sys.path.insert(0, sys.argv[1])
import lvm_lvs as l
open(sys.argv[3], 'w').write(l.insert_lvs(sys.argv[2], l.lv('dados', [l.linear(0, 24, 'pv0', 0)])))
" "$here/../lvm" "$work/base.txt" "$work/edited.txt"
vgcfgrestore -q --config "$cfg" -f "$work/edited.txt" pilha
pe_start=$(pvs --config "$cfg" --noheadings --units b --nosuffix -o pe_start "$loop" | tr -d ' ')
losetup -d "$loop"
loop=""
dd if="$out/ntfs.img" of="$work/array.img" bs=512 seek=$((pe_start / 512)) conv=notrunc status=none

# Two md members of the array, checked by mdadm.
for role in 0 1; do
  python3 "$here/../raid/md_superblock.py" "$work/array.img" "$work/m$role" --version 1.2 --level 1 \
    --raid-disks 2 --role $role --events 5 --uuid 5a5b5c5d5e5f50515253545556575859 --name host:pilha
  mdadm --examine "$work/m$role" | grep -q 'Checksum : .* - correct'
done

# The disk.
truncate -s 160M "$work/disk.img"
sgdisk -o -n 1:2048:+56M -t 1:8309 -n 2:0:+33M -t 2:fd00 -n 3:0:+33M -t 3:fd00 "$work/disk.img" >/dev/null
for n in 1 2 3; do
  first=$(sgdisk -i $n "$work/disk.img" | awk '/^First sector/ {print $3}')
  case $n in 1) f=$work/luks.img ;; 2) f=$work/m0 ;; 3) f=$work/m1 ;; esac
  dd if="$f" of="$work/disk.img" bs=512 seek="$first" conv=notrunc status=none
done
mv "$work/disk.img" "$out/disk.img"
