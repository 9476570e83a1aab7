/*
 * Turns an mkapfs container into a test image with known contents. Records are built as key and
 * value byte strings, sorted, packed into B-tree nodes by apfs_node and written through Image,
 * which seals metadata blocks but not file data. apfs_plant reads the trees from the container
 * superblock down to the volume's root leaf, then rewrites them in place. New blocks come from one
 * cursor that its steps share and only move forward. Its steps run in a fixed order, since later
 * ones reread the volume superblock that earlier ones changed.
 */
#include "support/apfs_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <map>
#include <tuple>

#include "fs/btrfs/crc32c.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

// Stores the low 16 bits of the value, lowest byte first whatever the host's byte order; higher
// bits are dropped. So 0x1234 becomes the bytes 34 12. Writing past the end of the buffer throws,
// because of at().
void put16(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 2; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void put32(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(ByteSpan b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// The container file, block by block.
class Image {
 public:
  // Opening for both input and output neither creates nor truncates the file, so a missing image
  // throws here. The first 4096 bytes are read before the block size is known, because the block
  // size is itself stored there, at byte 36.
  explicit Image(const std::filesystem::path& p) : f_(p, std::ios::in | std::ios::out | std::ios::binary) {
    if (!f_) throw std::runtime_error("cannot open " + p.string());
    Bytes head(4096);
    f_.read(reinterpret_cast<char*>(head.data()), 4096);
    bs_ = static_cast<uint32_t>(get(head, 36, 4));
    count_ = get(head, 40, 8);
  }
  uint32_t bs() const { return bs_; }
  uint64_t count() const { return count_; }
  Bytes read(uint64_t n) {
    Bytes b(bs_);
    f_.seekg(static_cast<std::streamoff>(n * bs_));
    f_.read(reinterpret_cast<char*>(b.data()), bs_);
    return b;
  }
  // The block is taken by value, so sealing alters only this copy and the caller's bytes keep
  // their old checksum. Sealing comes last, over the final contents.
  void write(uint64_t n, Bytes b, bool seal = true) {
    if (seal) apfs_seal(b);
    f_.seekp(static_cast<std::streamoff>(n * bs_));
    f_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // File data has no object header, so it is written unsealed: a checksum would overwrite its
  // first 8 bytes. The data may span several blocks, and the rest of its last block keeps what the
  // image held there.
  void write_data(uint64_t n, const Bytes& data) {
    f_.seekp(static_cast<std::streamoff>(n * bs_));
    f_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

 private:
  std::fstream f_;
  uint32_t bs_ = 0;
  uint64_t count_ = 0;
};

// The entries of a node the planter rewrites (mkapfs writes root leaves).
std::vector<ApfsRecord> entries_of(ByteSpan b, bool fixed_16) {
  const uint16_t flags = static_cast<uint16_t>(get(b, 32, 2));
  // The table of contents is located from the end of the 56-byte node header, and the keys begin
  // where the table's reserved length ends, not after its last used entry.
  const uint64_t n = get(b, 36, 4), toc = 56 + get(b, 40, 2), keys = toc + get(b, 42, 2);
  // Value offsets count backwards from this point. A root node ends its values 40 bytes early to
  // leave room for the tree information.
  const uint64_t vend = (flags & 1) ? b.size() - 40 : b.size();
  std::vector<ApfsRecord> out;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t ko, kl, vo, vl;
    // Fixed-size nodes store only two offsets per entry, so the table step is 4 bytes instead of 8
    // and the lengths must come from the caller's knowledge of the tree. Here both are 16, as in
    // an object map.
    if (fixed_16) {
      ko = get(b, toc + 4 * i, 2), vo = get(b, toc + 4 * i + 2, 2), kl = 16, vl = 16;
    } else {
      ko = get(b, toc + 8 * i, 2), kl = get(b, toc + 8 * i + 2, 2), vo = get(b, toc + 8 * i + 4, 2),
      vl = get(b, toc + 8 * i + 6, 2);
    }
    out.push_back({Bytes(b.begin() + keys + ko, b.begin() + keys + ko + kl),
                   Bytes(b.begin() + vend - vo, b.begin() + vend - vo + vl)});
  }
  return out;
}

Bytes omap_key(uint64_t oid, uint64_t xid) {
  Bytes k(16);
  put64(k, 0, oid);
  put64(k, 8, xid);
  return k;
}
// The first four bytes, the flags, stay zero.
Bytes omap_value(uint32_t bs, uint64_t block) {
  Bytes v(16);
  put32(v, 4, bs);
  put64(v, 8, block);
  return v;
}
// Takes the first entry with this object id and ignores the transaction id, so it suits a map that
// holds one version of each object. An unmapped id throws instead of giving block 0.
uint64_t omap_lookup(const std::vector<ApfsRecord>& recs, uint64_t oid) {
  for (const ApfsRecord& r : recs)
    if (get(r.key, 0, 8) == oid) return get(r.value, 8, 8);
  throw std::runtime_error("object " + std::to_string(oid) + " not mapped");
}

// The tree information at the end of a root node, with its key count and
// longest key and value brought up to date.
Bytes info_of(ByteSpan root, const std::vector<ApfsRecord>& recs) {
  // Starting from the existing 40 bytes keeps the fields that are not recomputed, such as the node
  // size and the node count; the latter still holds because the tree stays a single node.
  Bytes info(root.end() - 40, root.end());
  size_t lk = 0, lv = 0;
  for (const ApfsRecord& r : recs) lk = std::max(lk, r.key.size()), lv = std::max(lv, r.value.size());
  if (get(info, 0, 4) & 4) lk = lv = 16;  // fixed-size entries
  put32(info, 16, lk);
  put32(info, 20, lv);
  put64(info, 24, recs.size());
  return info;
}

}  // namespace

// The first 8 bytes are skipped because the result is stored there. The two halves are chosen so
// that running the same sums on through them brings both back to zero modulo 0xFFFFFFFF. For an
// all-zero block both sums are 0, so both halves become 0xFFFFFFFF.
uint64_t apfs_fletcher(ByteSpan block) {
  uint64_t a = 0, b = 0;
  for (size_t i = 8; i + 4 <= block.size(); i += 4) {
    a = (a + get(block, i, 4)) % 0xFFFFFFFF;
    b = (b + a) % 0xFFFFFFFF;
  }
  const uint64_t c1 = 0xFFFFFFFF - ((a + b) % 0xFFFFFFFF);
  const uint64_t c2 = 0xFFFFFFFF - ((a + c1) % 0xFFFFFFFF);
  return (c2 << 32) | c1;
}

void apfs_seal(Bytes& block) { put64(block, 0, apfs_fletcher(block)); }

// Packs the records in the order given, so the caller must sort them first. Keys grow upwards
// after the table and values grow downwards from the end. With 4096-byte blocks, a fixed-size root
// of two 16-byte pairs has 8 table bytes, keys from 64 to 96 and values from 4024 to 4056, leaving
// 3928 bytes free.
Bytes apfs_node(uint32_t bs, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype, uint16_t flags,
                uint16_t level, const std::vector<ApfsRecord>& records, ByteSpan info) {
  Bytes b(bs, 0);
  put64(b, 8, oid);
  put64(b, 16, xid);
  put32(b, 24, type);
  put32(b, 28, subtype);
  put16(b, 32, flags);
  put16(b, 34, level);
  put32(b, 36, records.size());
  const bool fixed = flags & 4;
  const size_t toc_len = records.size() * (fixed ? 4 : 8);
  put16(b, 40, 0);
  put16(b, 42, toc_len);
  const size_t keys = 56 + toc_len;
  const size_t vend = (flags & 1) ? bs - 40 : bs;
  size_t ko = 0, vo = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const ApfsRecord& r = records[i];
    // The offset is advanced before use because it names the value's start, measured back from the
    // end of the value area: a first value of 16 bytes gets offset 16.
    vo += r.value.size();
    // Keys and values share one free gap, so a record that would make them meet is refused. The
    // planter never splits a node, so everything it adds to a tree must fit in one block.
    if (keys + ko + r.key.size() > vend - vo) throw std::runtime_error("node overflow");
    std::copy(r.key.begin(), r.key.end(), b.begin() + keys + ko);
    std::copy(r.value.begin(), r.value.end(), b.begin() + vend - vo);
    if (fixed) {
      put16(b, 56 + 4 * i, ko);
      put16(b, 58 + 4 * i, vo);
    } else {
      put16(b, 56 + 8 * i, ko);
      put16(b, 58 + 8 * i, r.key.size());
      put16(b, 60 + 8 * i, vo);
      put16(b, 62 + 8 * i, r.value.size());
    }
    ko += r.key.size();
  }
  put16(b, 44, ko);                          // free space: after the keys
  put16(b, 46, vend - vo - keys - ko);       // up to the values
  put16(b, 48, 0xFFFF);                      // no free key slots
  put16(b, 52, 0xFFFF);                      // no free value slots
  // Information of any length other than 40 is ignored and leaves zeros. It has to be in place
  // before the seal below, which covers it.
  if ((flags & 1) && info.size() == 40) std::copy(info.begin(), info.end(), b.end() - 40);
  apfs_seal(b);
  return b;
}

// The record type, 3, sits in the top four bits of the key and the object id in the lower 60. The
// value is 92 fixed bytes, followed by extended fields only when a name or a stream size is set.
ApfsRecord apfs_inode(const ApfsInode& n) {
  ApfsRecord r;
  r.key.resize(8);
  put64(r.key, 0, (uint64_t{3} << 60) | n.id);
  Bytes& v = r.value;
  v.resize(92);
  put64(v, 0, n.parent);
  put64(v, 8, n.private_id);
  put64(v, 16, n.created);
  put64(v, 24, n.modified);
  put64(v, 32, n.modified);
  put64(v, 40, n.accessed);
  put32(v, 56, 1);  // one link
  put32(v, 68, n.bsd_flags);
  put32(v, 72, 99);
  put32(v, 76, 99);
  put16(v, 80, n.mode);
  put64(v, 84, n.field_84);
  std::vector<std::pair<uint8_t, Bytes>> fields;
  if (n.name) {
    Bytes name(n.name->begin(), n.name->end());
    name.push_back(0);
    fields.emplace_back(4, name);
  }
  if (n.stream_size) {
    Bytes ds(40);
    put64(ds, 0, *n.stream_size);
    // The allocated size is the stream size rounded up to whole 4096-byte units: 5000 bytes give
    // 8192, and 0 stays 0.
    put64(ds, 8, (*n.stream_size + 4095) / 4096 * 4096);
    fields.emplace_back(8, ds);
  }
  if (fields.empty()) return r;
  size_t used = 0;
  // Counts the padded field values without the table that describes them. For the name "a.txt" and
  // a stream, that is 6 bytes padded to 8, plus 40, so 48.
  for (const auto& f : fields) used += (f.second.size() + 7) / 8 * 8;
  v.resize(96 + 4 * fields.size());
  put16(v, 92, fields.size());
  put16(v, 94, used);
  for (size_t i = 0; i < fields.size(); ++i) {
    v[96 + 4 * i] = fields[i].first;
    v[97 + 4 * i] = fields[i].first == 4 ? 0x02 : 0x20;  // do-not-copy, system field
    put16(v, 98 + 4 * i, fields[i].second.size());
  }
  // Values follow the table in the same order as its entries, since a reader finds each one by
  // adding up the padded sizes before it. With two fields the values start at byte 104, already a
  // multiple of 8, so padding the whole buffer pads each field correctly.
  for (const auto& f : fields) {
    v.insert(v.end(), f.second.begin(), f.second.end());
    v.resize((v.size() + 7) / 8 * 8, 0);
  }
  return r;
}

ApfsRecord apfs_drec(uint64_t parent, const std::string& name, uint64_t target, bool folder) {
  ApfsRecord r;
  Bytes utf32;
  std::string lower = name;
  // The hash is taken over the lower-cased name, while the key keeps the original spelling.
  // Lower-casing and widening to UTF-32 go byte by byte, so names must be ASCII.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (char ch : lower) {
    utf32.push_back(static_cast<uint8_t>(ch));
    utf32.insert(utf32.end(), 3, 0);
  }
  const uint32_t hash = ~crc32c(utf32) & 0x3FFFFF;
  r.key.resize(12);
  put64(r.key, 0, (uint64_t{9} << 60) | parent);
  // The low ten bits hold the name length with its closing zero, and the 22-bit hash lies above
  // them. For "snap" the length part is 5. A length above 1023 would run into the hash.
  put32(r.key, 8, (uint64_t{hash} << 10) | (name.size() + 1));
  r.key.insert(r.key.end(), name.begin(), name.end());
  r.key.push_back(0);
  r.value.resize(18);
  put64(r.value, 0, target);
  put64(r.value, 8, 1'600'000'000ull * 1'000'000'000ull);
  // These are the usual directory entry types: 4 for a directory, 8 for a regular file.
  put16(r.value, 16, folder ? 4 : 8);
  return r;
}

ApfsRecord apfs_extent(uint64_t stream, uint64_t logical, uint64_t length, uint64_t block, uint64_t crypto_id) {
  ApfsRecord r;
  r.key.resize(16);
  put64(r.key, 0, (uint64_t{8} << 60) | stream);
  put64(r.key, 8, logical);
  r.value.resize(24);
  put64(r.value, 0, length);
  put64(r.value, 8, block);
  put64(r.value, 16, crypto_id);
  return r;
}

void apfs_sort_records(std::vector<ApfsRecord>& records) {
  // Keys are stored little-endian, so comparing their bytes would not give numeric order. Object
  // id comes before type, which keeps an object's records together: inode (3), extents (8) and
  // directory records (9) of id 16 all precede the inode of id 17. Directory records then go by
  // hash without the length bits, extents by logical offset, and ties by the raw key.
  const auto order = [](const ApfsRecord& r) {
    const uint64_t head = get(r.key, 0, 8);
    uint64_t second = 0;
    if ((head >> 60) == 9) second = get(r.key, 8, 4) >> 10;
    if ((head >> 60) == 8) second = get(r.key, 8, 8);
    return std::make_tuple(head & 0x0FFFFFFFFFFFFFFFull, head >> 60, second, r.key);
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const ApfsRecord& a, const ApfsRecord& b) { return order(a) < order(b); });
}

ApfsPlanted apfs_plant(const std::filesystem::path& path, const ApfsPlan& plan) {
  Image img(path);
  const uint32_t bs = img.bs();
  ApfsPlanted out;
  out.block_size = bs;
  // The path down is superblock, container object map, volume superblock, volume object map, root
  // leaf. These copies are taken before anything is written, and later steps rely on them still
  // showing the original state.
  const Bytes sb = img.read(0);
  const uint64_t omap_block = get(sb, 160, 8);
  const uint64_t omap_tree = get(img.read(omap_block), 48, 8);
  const Bytes omap_root = img.read(omap_tree);
  std::vector<ApfsRecord> omap_entries = entries_of(omap_root, true);
  const uint64_t vol_block = omap_lookup(omap_entries, get(sb, 184, 8));
  const Bytes vol = img.read(vol_block);
  const uint64_t vomap_tree = get(img.read(get(vol, 128, 8)), 48, 8);
  const Bytes vomap_root = img.read(vomap_tree);
  std::vector<ApfsRecord> vomap_entries = entries_of(vomap_root, true);
  const uint64_t root_oid = get(vol, 136, 8);
  const uint64_t root_block = omap_lookup(vomap_entries, root_oid);
  const Bytes root = img.read(root_block);
  const std::vector<ApfsRecord> original = entries_of(root, false);
  out.volume_block = vol_block;
  out.root_block = root_block;

  // Free blocks of a fresh container (below its metadata at 20000).
  uint64_t cursor = 8192;
  // Writes each file's data at once while building its records, so the order of the calls below
  // decides which blocks are used. With 4096-byte blocks, 5000 bytes at 8192 take two blocks and
  // the next file starts at 8194. An empty file takes no block and the cursor stays put.
  const auto records_of = [&](const std::vector<ApfsPlantedFile>& files) {
    std::vector<ApfsRecord> recs;
    for (const ApfsPlantedFile& f : files) {
      ApfsInode n;
      n.id = f.id;
      n.parent = f.parent;
      n.private_id = f.id;
      n.created = n.modified = n.accessed = f.mtime_s * 1'000'000'000ull;
      if (f.inode_name) n.name = f.name;
      if (f.folder) {
        n.mode = 0x41ED;
      } else if (f.compressed) {
        n.bsd_flags = 0x20;
        n.field_84 = f.data.size();
        n.stream_size = f.data.size();
      } else {
        n.stream_size = f.data.size();
      }
      recs.push_back(apfs_inode(n));
      if (f.directory_record) recs.push_back(apfs_drec(f.parent, f.name, f.id, f.folder));
      if (!f.folder) {
        const uint64_t blocks = (f.data.size() + bs - 1) / bs;
        img.write_data(cursor, f.data);
        recs.push_back(apfs_extent(f.id, 0, blocks * bs, cursor, f.crypto_id));
        out.data_blocks.emplace_back(f.id, cursor);
        cursor += blocks;
      }
    }
    return recs;
  };
  const std::vector<ApfsRecord> live = records_of(plan.live);
  const std::vector<ApfsRecord> older = records_of(plan.snapshot);
  const std::vector<ApfsRecord> deleted = records_of(plan.deleted);

  std::vector<ApfsRecord> current = original;
  current.insert(current.end(), live.begin(), live.end());
  apfs_sort_records(current);
  // With a snapshot the current state becomes transaction 2, leaving transaction 1 for the older
  // root. Without one, the root keeps the transaction id it already had.
  const uint64_t current_xid = plan.snapshot.empty() ? get(root, 16, 8) : 2;
  img.write(root_block, apfs_node(bs, root_oid, current_xid, static_cast<uint32_t>(get(root, 24, 4)), 14,
                                  static_cast<uint16_t>(get(root, 32, 2)), 0, current, info_of(root, current)));

  // Every copy of the container superblock: block 0 and the checkpoint area's.
  const auto update_superblocks = [&](const std::function<void(Bytes&)>& change) {
    std::vector<uint64_t> at{0};
    // The checkpoint area holds checkpoint maps as well, so only blocks with the superblock magic
    // are collected.
    for (uint64_t i = 0; i < get(sb, 104, 4); ++i) {
      const Bytes b = img.read(get(sb, 112, 8) + i);
      if (std::memcmp(b.data() + 32, "NXSB", 4) == 0) at.push_back(get(sb, 112, 8) + i);
    }
    for (uint64_t n : at) {
      Bytes b = img.read(n);
      change(b);
      img.write(n, b);
    }
  };

  {
    // The volume's next object id past every planted one (readers check ids
    // against it), and its file count.
    uint64_t next = 0;
    for (const auto& list : {plan.live, plan.deleted, plan.snapshot})
      for (const ApfsPlantedFile& f : list) next = std::max(next, f.id + 1);
    Bytes v = img.read(vol_block);
    // The next id is only ever raised. If the highest planted id is 105, it becomes at least 106.
    if (get(v, 176, 8) < next) put64(v, 176, next);
    put64(v, 184, get(v, 184, 8) + plan.live.size());
    if (!plan.snapshot.empty()) put64(v, 216, 1);
    img.write(vol_block, v);
  }
  if (!plan.snapshot.empty()) {
    // The root as the snapshot saw it: the live files and the ones deleted since.
    std::vector<ApfsRecord> then = current;
    then.insert(then.end(), older.begin(), older.end());
    apfs_sort_records(then);
    const uint64_t old_root = cursor++;
    img.write(old_root, apfs_node(bs, root_oid, 1, static_cast<uint32_t>(get(root, 24, 4)), 14,
                                  static_cast<uint16_t>(get(root, 32, 2)), 0, then, info_of(root, then)));
    std::vector<ApfsRecord> versions;
    // The single mapping of the root tree is dropped and replaced by one per transaction. A lookup
    // takes the newest version not later than the transaction asked for, so the snapshot at 1
    // reaches the old root and the live volume at 2 reaches the current one.
    for (const ApfsRecord& r : vomap_entries) {
      if (get(r.key, 0, 8) != root_oid) versions.push_back(r);
    }
    versions.push_back({omap_key(root_oid, 1), omap_value(bs, old_root)});
    versions.push_back({omap_key(root_oid, 2), omap_value(bs, root_block)});
    std::sort(versions.begin(), versions.end(), [](const ApfsRecord& a, const ApfsRecord& b) {
      return std::make_pair(get(a.key, 0, 8), get(a.key, 8, 8)) < std::make_pair(get(b.key, 0, 8), get(b.key, 8, 8));
    });
    img.write(vomap_tree, apfs_node(bs, get(vomap_root, 8, 8), 2, static_cast<uint32_t>(get(vomap_root, 24, 4)), 11,
                                    static_cast<uint16_t>(get(vomap_root, 32, 2)), 0, versions,
                                    info_of(vomap_root, versions)));
    // The volume superblock as it was when the snapshot was taken.
    const uint64_t old_vol = cursor++;
    // Uses the copy read at the start, before the id and file counts were changed. It still points
    // to the same volume object map, which is why that map has to hold both versions of the root.
    img.write(old_vol, vol);
    const uint64_t meta = get(vol, 152, 8);
    const Bytes meta_root = img.read(meta);
    ApfsRecord snap;
    snap.key.resize(8);
    // A snapshot record is type 1 and is keyed by the snapshot's transaction id, here 1, which
    // must match the older root's mapping.
    put64(snap.key, 0, (uint64_t{1} << 60) | 1);
    snap.value.resize(50);
    put64(snap.value, 8, old_vol);
    put64(snap.value, 16, 1'600'000'000ull * 1'000'000'000ull);
    // The name length includes the closing zero: "snap" plus one makes 5.
    put16(snap.value, 48, 5);
    for (char ch : std::string("snap")) snap.value.push_back(static_cast<uint8_t>(ch));
    snap.value.push_back(0);
    const std::vector<ApfsRecord> snaps{snap};
    img.write(meta, apfs_node(bs, get(meta_root, 8, 8), 2, static_cast<uint32_t>(get(meta_root, 24, 4)),
                              static_cast<uint32_t>(get(meta_root, 28, 4)), static_cast<uint16_t>(get(meta_root, 32, 2)),
                              0, snaps, info_of(meta_root, snaps)));
    // Read again from the image, because the block was updated after the first copy was taken;
    // writing that copy back would lose the new id, file count and snapshot count.
    Bytes v = img.read(vol_block);
    put64(v, 16, 2);
    img.write(vol_block, v);
    update_superblocks([](Bytes& b) { put64(b, 16, 2); });
    // The checkpoint map belongs to the same transaction as its superblock.
    for (uint64_t i = 0; i < get(sb, 104, 4); ++i) {
      Bytes b = img.read(get(sb, 112, 8) + i);
      // Only the low 16 bits give the object type; the upper bits are storage flags and have to be
      // masked off before comparing.
      if ((get(b, 24, 4) & 0xFFFF) != 0x0C) continue;
      put64(b, 16, 2);
      img.write(get(sb, 112, 8) + i, b);
    }
  }

  if (!plan.deleted.empty()) {
    std::vector<ApfsRecord> recs = deleted;
    apfs_sort_records(recs);
    out.stale_block = cursor++;
    // No tree or object map refers to this block, so it can be found only by scanning. It is a
    // leaf but not a root, so its values run to the very end of the block.
    img.write(out.stale_block, apfs_node(bs, 0x5000, 1, 3, 14, 2, 0, recs));
  }

  if (plan.encrypted_volume) {
    const uint64_t oid = 1030;
    // The second volume starts as a copy of the first one's current superblock and so refers to
    // the same trees. Its own object id, name and flags are what set it apart.
    Bytes v = img.read(vol_block);
    put64(v, 8, oid);
    // The whole 256-byte name field is cleared first so that nothing of the old label remains
    // behind a shorter one. The new name must be at most 255 bytes to keep a closing zero.
    std::fill(v.begin() + 704, v.begin() + 960, 0);
    std::copy(plan.encrypted_volume->begin(), plan.encrypted_volume->end(), v.begin() + 704);
    v[264] &= 0xFE;  // the unencrypted flag cleared
    const uint64_t at = cursor++;
    img.write(at, v);
    // Added at the end without sorting, so the new id has to be higher than those already in the
    // map for the keys to stay in order.
    omap_entries.push_back({omap_key(oid, 1), omap_value(bs, at)});
    img.write(omap_tree, apfs_node(bs, get(omap_root, 8, 8), get(omap_root, 16, 8),
                                   static_cast<uint32_t>(get(omap_root, 24, 4)), 11,
                                   static_cast<uint16_t>(get(omap_root, 32, 2)), 0, omap_entries,
                                   info_of(omap_root, omap_entries)));
    update_superblocks([&](Bytes& b) {
      // The superblock must allow at least two volumes for the second slot, at byte 192, to count;
      // a larger limit is left alone.
      if (get(b, 180, 4) < 2) put32(b, 180, 2);
      put64(b, 192, oid);
    });
  }
  return out;
}

std::filesystem::path apfs_mkapfs_fixture(unsigned mib, const std::string& name) {
  // Size and label are both part of the file name, so containers that differ in either get
  // separate cache entries.
  return cached_fixture("apfs-" + std::to_string(mib) + "-" + name + ".img",
                        {"zelto-core/tests/support/apfs_builder.cpp"},
                        [&](const std::filesystem::path&, const std::filesystem::path& out) {
                          // The image must exist at its full size before mkapfs formats it, so
                          // truncate runs first.
                          run("truncate -s " + std::to_string(mib) + "M " + shell_quote(out.string()));
                          run("mkapfs -L " + shell_quote(name) + " " + shell_quote(out.string()) + " 2>&1");
                        });
}

}  // namespace zelto::test
