#!/bin/bash
# Real LVM2 physical volumes for the tests, written by lvm2 on loop devices.
# lvcreate needs device-mapper targets that test machines lack, so the
# logical volumes come from vgcfgrestore of an edited vgcfgbackup; lvs then
# reports the extents each one takes, and lvm_lvs.py writes a FAT32 or NTFS
# volume into them (striped, mirrored or split into md members).
#
#   make_lvm.sh group OUT   five PVs (pv0.img .. pv4.img) of the group "zvg"
#                           with linear, striped, raid1, mirror, raid5_ls and
#                           raid6 volumes; OUT/<lv>.img is what each holds;
#                           OUT/lvs.txt and OUT/seqno.txt what lvm2 says
#   make_lvm.sh ring OUT    one PV with the smallest metadata area whose
#                           ring was written until the newest copy wraps;
#                           OUT/seqno.txt and OUT/lvcount.txt from lvm2
set -euo pipefail
export LVM_SUPPRESS_FD_WARNINGS=1
mode=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
helper=$here/lvm_lvs.py
striper=$here/../raid/striper.py
mkdir -p "$out"
work=$(mktemp -d)
loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

attach() {  # attach FILE: appends its loop device to loops
  loops+=("$(losetup -f --show "$1")")
}
config() {  # lvm2 sees only our loop devices and writes no backups of its own
  local filter=""
  for l in "${loops[@]}"; do filter+="\"a|^$l\$|\","; done
  echo "devices { filter=[${filter}\"r|.*|\"] obtain_device_list_from_udev=0 }" \
    "activation { udev_sync=0 udev_rules=0 } backup { backup=0 archive=0 }"
}

if [ "$mode" = group ]; then
  for i in 0 1 2 3 4; do
    truncate -s 80M "$out/pv$i.img"
    attach "$out/pv$i.img"
  done
  cfg=$(config)
  pvcreate -q --config "$cfg" "${loops[@]}"
  vgcreate -q --config "$cfg" -s 1M zvg "${loops[@]}"
  vgcfgbackup -q --config "$cfg" -f "$work/base.txt" zvg
  python3 "$helper" add "$work/base.txt" "$work/edited.txt"
  vgcfgrestore -q --config "$cfg" -f "$work/edited.txt" zvg
  lvs --config "$cfg" -a --noheadings --separator '|' --units b --nosuffix \
    -o lv_name,segtype,stripe_size,seg_pe_ranges zvg | sed 's/^ *//' >"$out/lvs.txt"
  vgs --config "$cfg" --noheadings -o vg_seqno zvg | tr -d ' ' >"$out/seqno.txt"
  pvs --config "$cfg" --noheadings --units b --nosuffix -o pv_name,pe_start >"$work/pe.txt"
  : >"$work/pvmap.txt"
  for i in 0 1 2 3 4; do
    echo "${loops[$i]} $out/pv$i.img $(awk -v d="${loops[$i]}" '$1 == d {print $2}' "$work/pe.txt")" >>"$work/pvmap.txt"
  done
  # The volumes' contents: FAT32 where there is room for it, NTFS elsewhere.
  head -c 300000 /dev/urandom >"$work/a.bin"
  seq 1 20000 >"$work/b.txt"
  fat() {  # fat FILE SIZE_MIB
    truncate -s "$2M" "$1"
    mkfs.fat -F 32 -s 1 -n LVMFAT "$1" >/dev/null
    MTOOLS_SKIP_CHECK=1 mcopy -i "$1" "$work/a.bin" "$work/b.txt" ::/
  }
  ntfs() {  # ntfs FILE SIZE_MIB
    truncate -s "$2M" "$1"
    mkntfs -Q -F -s 512 -c 4096 -L lvmntfs "$1" >/dev/null 2>&1
  }
  fat "$out/lin.img" 40
  ntfs "$out/str.img" 16
  ntfs "$out/r1.img" 16
  fat "$out/mir.img" 40
  ntfs "$out/r5.img" 16
  ntfs "$out/r6.img" 24
  for lv in lin str r1 mir r5 r6; do
    python3 "$helper" place "$out/lvs.txt" "$work/pvmap.txt" "$lv" "$out/$lv.img" 1048576 "$striper"
  done
elif [ "$mode" = ring ]; then
  truncate -s 1G "$out/pv.img"  # room for one extent per volume
  attach "$out/pv.img"
  cfg=$(config)
  pvcreate -q --config "$cfg" --metadatasize 32k "${loops[0]}"
  vgcreate -q --config "$cfg" -s 1M zring "${loops[0]}"
  vgcfgbackup -q --config "$cfg" -f "$work/base.txt" zring
  python3 "$helper" many "$work/base.txt" "$work/many.txt" 900
  # Each restore writes the next copy after the last one in the ring; stop
  # once the newest copy runs past the area's end.
  for k in $(seq 1 12); do
    # A rising sequence number in each restored text, so that the copies differ.
    sed -i "s/^\tseqno = .*/\tseqno = $((k * 10))/" "$work/many.txt"
    vgcfgrestore -q --config "$cfg" -f "$work/many.txt" zring
    if python3 - "$out/pv.img" <<'PY'
import struct, sys
f = open(sys.argv[1], "rb")
f.seek(4096)
h = f.read(512)
size, = struct.unpack_from("<Q", h, 32)
off, length = struct.unpack_from("<QQ", h, 40)
sys.exit(0 if off + length > size else 1)
PY
    then break; fi
  done
  vgs --config "$cfg" --noheadings -o vg_seqno zring | tr -d ' ' >"$out/seqno.txt"
  lvs --config "$cfg" --noheadings -o lv_name zring | wc -l >"$out/lvcount.txt"
else
  echo "usage: make_lvm.sh group|ring OUT" >&2
  exit 2
fi
