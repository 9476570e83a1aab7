#include "fs/xfs/log.hpp"

#include <algorithm>
#include <cstring>

#include "limits.hpp"

namespace zelto {
namespace {

constexpr uint64_t kBasicBlock = 512;
constexpr uint32_t kRecordMagic = 0xFEEDBABE;
// Cycle words one header block keeps: those of 32 KiB of record data.
constexpr uint64_t kCycleWords = 64;
constexpr uint64_t kCycleDataAt = 44;
constexpr uint64_t kHeaderSizeAt = 320;
constexpr uint64_t kOpHeader = 12;
constexpr uint8_t kClientTransaction = 0x69;
constexpr uint8_t kOpContinues = 0x04;     // the region goes on in the next operation
constexpr uint8_t kOpWasContinued = 0x08;  // this operation goes on with the previous one's region
constexpr uint8_t kOpCommit = 0x02;
constexpr uint32_t kTransMagic = 0x5452414E;  // "TRAN", the transaction header
constexpr uint16_t kItemInode = 0x123B;
constexpr uint16_t kItemBuf = 0x123C;
// A buffer item's format: its length in basic blocks at 6, its first basic
// block at 8, the count of 32-bit words of its map at 16, the map at 20 (a
// bit per 128 bytes of the buffer that the item's regions hold).
constexpr size_t kBufMapAt = 20;
constexpr uint64_t kBufChunk = 128;
constexpr uint32_t kLogTreeMagic = 0x424D4133;  // "BMA3", a format 5 extent B+tree block
constexpr uint64_t kTreeHeader = 72;            // its header
// Item types of the format's log items (buffers, inodes, intents, ...).
constexpr uint16_t kItemFirst = 0x1230;
constexpr uint16_t kItemEnd = 0x1260;
constexpr uint16_t kMaxItemRegions = 64;
// The inode item's format region: 56 bytes as 64-bit machines write it, 52
// as older 32-bit ones did (no padding before the inode number).
constexpr size_t kInodeFormatWide = 56;
constexpr size_t kInodeFormatPacked = 52;
constexpr uint32_t kLogDataFork = 0x2 | 0x4 | 0x8;
constexpr uint32_t kLogExtents = 0x4;
constexpr uint32_t kLogBtreeRoot = 0x8;
constexpr uint8_t kCoreExtents = 2;
constexpr uint8_t kCoreBtree = 3;
constexpr uint64_t kMinCore = 96;
// The smallest logged extent B+tree root: a format 4 block header, one key
// and one pointer.
constexpr uint64_t kMinLogBtreeRoot = 24 + 16;
constexpr uint64_t kLogBigTimeFlag = 0x8;
constexpr uint64_t kLogNanosPerSecond = 1'000'000'000;
constexpr int64_t kLogBigTimeShift = int64_t{1} << 31;
// The most blocks one record takes: header blocks and data.
constexpr uint64_t kMaxRecordBlocks = 2 * limits::kMaxXfsLogRecordBytes / kBasicBlock;
// Log bytes read at once: large enough for sequential reads, small enough
// that the window's pages are few to map.
constexpr uint64_t kWindowBlocks = (1u << 20) / kBasicBlock;
// Log bytes walked between two stop checks.
constexpr uint64_t kStopCheckBlocks = (8u << 20) / kBasicBlock;

// Integers of item formats and of the inode core, in the byte order of the
// machine that wrote the log.
uint64_t host(ByteSpan b, uint64_t at, unsigned width, bool little) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t byte = b[at + i];
    v |= little ? byte << (8 * i) : byte << (8 * (width - 1 - i));
  }
  return v;
}

// Reads the log front to back in large windows: a request that begins inside
// the window held keeps its bytes and reads only what follows them.
class LogWindow {
 public:
  LogWindow(const ByteSource& src, uint64_t offset, uint64_t blocks) : src_(src), offset_(offset), blocks_(blocks) {}

  // Blocks [bb, bb + n) of the log (bb + n at most the log's end); empty
  // when they cannot all be read. Reads ahead up to `limit` at most, where
  // the stretch being walked ends. The caller may change the bytes of the
  // blocks it takes (they are not looked at again).
  std::span<uint8_t> get(uint64_t bb, uint64_t n, uint64_t limit) {
    if (n == 0 || bb + n > blocks_) return {};
    if (bb >= start_ && bb + n <= start_ + held_) return span(bb, n);
    const uint64_t want = std::max(n, std::min({kWindowBlocks, blocks_ - bb, limit > bb ? limit - bb : 0}));
    uint64_t keep = 0;
    if (bb >= start_ && bb < start_ + held_) {
      keep = std::min(start_ + held_ - bb, want);
      std::memmove(buf_.data(), buf_.data() + (bb - start_) * kBasicBlock, keep * kBasicBlock);
    }
    start_ = bb;
    buf_.resize(want * kBasicBlock);
    held_ = keep;
    try {
      const size_t got = read_full(src_, offset_ + (bb + keep) * kBasicBlock,
                                   std::span<uint8_t>(buf_).subspan(keep * kBasicBlock));
      held_ += got / kBasicBlock;
    } catch (const CoreError&) {
      // An unreadable stretch: what lies in it is skipped.
    }
    if (bb + n > start_ + held_) return {};
    return span(bb, n);
  }

  // The cycle number a block carries (0 when it cannot be read): in a header
  // block after the magic, in every other block in its first word.
  uint32_t cycle_at(uint64_t bb) const {
    uint8_t b[8];
    try {
      if (bb >= blocks_ || read_full(src_, offset_ + bb * kBasicBlock, b) < sizeof b) return 0;
    } catch (const CoreError&) {
      return 0;
    }
    const uint32_t w0 = be32(b, 0);
    return w0 == kRecordMagic ? be32(b, 4) : w0;
  }

 private:
  std::span<uint8_t> span(uint64_t bb, uint64_t n) {
    return std::span<uint8_t>(buf_).subspan((bb - start_) * kBasicBlock, n * kBasicBlock);
  }
  const ByteSource& src_;
  uint64_t offset_;
  uint64_t blocks_;
  Bytes buf_;
  uint64_t start_ = 0;
  uint64_t held_ = 0;
};

// What one transaction's operations have built so far.
struct Transaction {
  Bytes region;             // a region whose operations go on
  bool open = false;        // `region` waits for the rest of its bytes
  uint16_t remaining = 0;   // regions of the current item still to come
  uint16_t total = 0;       // regions of the current item
  bool inode = false;       // the current item is an inode
  bool little = true;       // byte order of its format and core
  uint64_t ino = 0;
  uint32_t fields = 0;
  Bytes core;
  Bytes data;
  uint64_t lsn = 0;         // of the record that held the core
  uint64_t order = 0;       // of the region that held the core
  uint32_t tid = 0;
  // The current item is a buffer: where it lies, its map, and its bytes as
  // far as its regions have come (a tree block's are kept).
  bool buf = false;
  uint64_t blkno = 0;
  std::vector<uint32_t> map;
  size_t next_bit = 0;      // where the map's next run of chunks is sought
  Bytes block;
};

// Whether `copy` is to replace `kept` as the copy of its inode: the newer of
// two copies that agree on whether the file lived, and a copy of the living
// file over one logged while it was being deleted. But no copy of the living
// file over a newer one of a later modification: that one is of contents
// written since (a file rewritten from size 0 is logged without a size until
// its data is written), and an older copy never stands for a newer one.
bool newer_choice(const XfsLogInode& copy, const XfsLogInode& kept) {
  if (copy.lived() == kept.lived()) return copy.lsn >= kept.lsn;
  const XfsLogInode& newer = copy.lsn >= kept.lsn ? copy : kept;
  const XfsLogInode& older = copy.lsn >= kept.lsn ? kept : copy;
  const XfsLogInode& chosen = newer.modified_order > older.modified_order ? newer : (copy.lived() ? copy : kept);
  return &chosen == &copy;
}

class LogParser {
 public:
  explicit LogParser(XfsLogScan& out) : out_(out) {}

  // The operations of one record's unpacked data.
  void record(ByteSpan data, uint32_t ops, uint64_t lsn) {
    uint64_t pos = 0;
    for (uint32_t k = 0; k < ops && pos + kOpHeader <= data.size(); ++k) {
      const uint32_t tid = be32(data, pos);
      const uint64_t len = be32(data, pos + 4);
      const uint8_t client = data[pos + 8];
      const uint8_t flags = data[pos + 9];
      pos += kOpHeader;
      if (len > data.size() - pos) break;
      const ByteSpan region = data.subspan(pos, len);
      pos += len;
      if (client != kClientTransaction) continue;
      operation(tid, flags, region, lsn);
    }
  }

 private:
  void operation(uint32_t tid, uint8_t flags, ByteSpan bytes, uint64_t lsn) {
    // Runs of operations belong to one transaction: the last one is kept at
    // hand (elements of the map stay where they are until erased).
    Transaction* tp = last_ != nullptr && last_tid_ == tid ? last_ : nullptr;
    if (tp == nullptr) {
      auto it = tx_.find(tid);
      if (it == tx_.end()) {
        if (flags & kOpCommit) return;
        // Transactions are few at a time; so many open at once is damage,
        // and what they held is dropped rather than grown without end.
        if (tx_.size() >= limits::kMaxXfsLogTransactions) tx_.clear();
        it = tx_.emplace(tid, Transaction{}).first;
      }
      tp = &it->second;
      last_ = tp;
      last_tid_ = tid;
    }
    Transaction& t = *tp;
    if (flags & kOpCommit) {
      tx_.erase(tid);
      last_ = nullptr;
      return;
    }
    if (flags & kOpWasContinued) {
      if (!t.open) {
        // The region's start was not seen: the item it belongs to is lost.
        t.remaining = 0;
        t.inode = false;
        return;
      }
      append(t.region, bytes);
      if (flags & kOpContinues) return;
      t.open = false;
      region(t, t.region, lsn, tid);
      return;
    }
    if (flags & kOpContinues) {
      t.region.clear();
      append(t.region, bytes);
      t.open = true;
      return;
    }
    t.open = false;
    if (!bytes.empty()) region(t, bytes, lsn, tid);
  }

  static void append(Bytes& to, ByteSpan bytes) {
    // Only inode items are kept, and their regions are at most an inode's
    // size; the rest of a longer region is not needed.
    const size_t room = limits::kMaxXfsLogRegionBytes - std::min(to.size(), limits::kMaxXfsLogRegionBytes);
    to.insert(to.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(room, bytes.size())));
  }

  void region(Transaction& t, ByteSpan r, uint64_t lsn, uint32_t tid) {
    ++order_;
    if (t.remaining > 0) {
      const uint16_t index = static_cast<uint16_t>(t.total - t.remaining);
      --t.remaining;
      if (t.buf) {
        buffer_region(t, r);
        if (t.remaining == 0) finish_buffer(t, tid);
      } else if (t.inode) {
        const ByteSpan kept = r.first(std::min(r.size(), limits::kMaxXfsLogRegionBytes));
        if (index == 1) {
          t.core.assign(kept.begin(), kept.end());
          t.lsn = lsn;
          t.order = order_;
          t.tid = tid;
        } else if (index == 2 && (t.fields & kLogDataFork)) {
          t.data.assign(kept.begin(), kept.end());
        }
        if (t.remaining == 0) finish(t);
      }
      return;
    }
    // A new item: its format region names its type and its region count.
    if (r.size() < 4) return;
    const uint16_t le_type = static_cast<uint16_t>(host(r, 0, 2, true));
    const uint16_t be_type = static_cast<uint16_t>(host(r, 0, 2, false));
    bool little = true;
    uint16_t type = 0;
    if (le_type >= kItemFirst && le_type < kItemEnd) {
      type = le_type;
    } else if (be_type >= kItemFirst && be_type < kItemEnd) {
      type = be_type;
      little = false;
    } else {
      return;  // the transaction header, or a region out of step
    }
    const uint16_t count = static_cast<uint16_t>(host(r, 2, 2, little));
    if (count == 0 || count > kMaxItemRegions) return;
    t.inode = false;
    t.buf = false;
    t.total = count;
    t.remaining = static_cast<uint16_t>(count - 1);
    if (type == kItemBuf && count >= 2 && r.size() >= kBufMapAt) {
      start_buffer(t, r, little);
      return;
    }
    if (type != kItemInode || (r.size() != kInodeFormatWide && r.size() != kInodeFormatPacked) || count < 2 ||
        count > 4)
      return;
    t.inode = true;
    t.little = little;
    t.fields = static_cast<uint32_t>(host(r, 4, 4, little));
    t.ino = host(r, r.size() == kInodeFormatWide ? 16 : 12, 8, little);
    t.core.clear();
    t.data.clear();
  }

  static std::optional<int64_t> time_of(ByteSpan core, uint64_t at, bool big, bool little) {
    if (at + 8 > core.size()) return std::nullopt;
    if (big) {
      const uint64_t ns = host(core, at, 8, little);
      if (ns == 0) return std::nullopt;
      return static_cast<int64_t>(ns / kLogNanosPerSecond) - kLogBigTimeShift;
    }
    const auto s = static_cast<int32_t>(host(core, at, 4, little));
    if (s == 0) return std::nullopt;
    return s;
  }

  void finish(Transaction& t) {
    t.inode = false;
    const ByteSpan core = t.core;
    if (core.size() < kMinCore || host(core, 0, 2, t.little) != 0x494E) return;  // "IN"
    {
      const auto mode = static_cast<uint16_t>(host(core, 2, 2, t.little));
      uint8_t* seen = out_.logged.get(t.ino, limits::kMaxXfsLogInodes);
      if (seen == nullptr) {
        out_.cut = true;
        return;
      }
      if (mode != 0) *seen = static_cast<uint8_t>((*seen | kXfsLoggedTyped) & ~kXfsLoggedFreed);
      else *seen |= kXfsLoggedFreed;
    }
    // An extent list, or the root of an extent B+tree (a file of more
    // extents than its data fork holds), whose blocks hold the list.
    const bool list = (t.fields & kLogExtents) && core[5] == kCoreExtents && t.data.size() >= 16;
    const bool tree = (t.fields & kLogBtreeRoot) && core[5] == kCoreBtree && t.data.size() >= kMinLogBtreeRoot;
    if (!list && !tree) return;
    XfsLogInode copy;
    copy.lsn = t.lsn;
    copy.order = t.order;
    copy.tid = t.tid;
    copy.mode = static_cast<uint16_t>(host(core, 2, 2, t.little));
    copy.links = static_cast<uint32_t>(host(core, 16, 4, t.little));
    copy.size = host(core, 56, 8, t.little);
    const bool v3 = core[4] >= 3;
    const bool big = v3 && core.size() >= 128 && (host(core, 120, 8, t.little) & kLogBigTimeFlag) != 0;
    copy.accessed = time_of(core, 32, big, t.little);
    copy.modified = time_of(core, 40, big, t.little);
    copy.modified_order = big ? host(core, 40, 8, t.little)
                              : (copy.modified ? xfs_time_order(host(core, 40, 4, t.little), host(core, 44, 4, t.little)) : 0);
    if (v3) copy.created = time_of(core, 144, big, t.little);
    if (tree) copy.btree_root = t.data;
    else
      for (uint64_t i = 0; i + 16 <= t.data.size(); i += 16)
        copy.extents.push_back(xfs_decode_extent(ByteSpan(t.data).subspan(i, 16)));
    auto it = out_.copies.find(t.ino);
    if (it == out_.copies.end()) {
      if (out_.copies.size() >= limits::kMaxXfsLogInodes) {
        out_.cut = true;
        return;
      }
      out_.copies.emplace(t.ino, std::move(copy));
    } else if (newer_choice(copy, it->second)) {
      it->second = std::move(copy);
    }
  }

  // A buffer item's format region: where the buffer lies and which of its
  // 128-byte chunks the regions after it hold.
  void start_buffer(Transaction& t, ByteSpan r, bool little) {
    const uint64_t len = host(r, 6, 2, little) * kBasicBlock;
    const uint64_t words = host(r, 16, 4, little);
    if (len == 0 || len > limits::kMaxXfsLogRegionBytes || words == 0 || words > (r.size() - kBufMapAt) / 4) return;
    t.buf = true;
    t.blkno = host(r, 8, 8, little);
    t.map.resize(words);
    for (uint64_t i = 0; i < words; ++i) t.map[i] = static_cast<uint32_t>(host(r, kBufMapAt + 4 * i, 4, little));
    t.next_bit = 0;
    t.block.assign(len, 0);
  }

  bool map_bit(const Transaction& t, size_t bit) const {
    return bit / 32 < t.map.size() && (t.map[bit / 32] >> (bit % 32) & 1) != 0;
  }

  // One region of a buffer item: the next run of chunks its map names.
  void buffer_region(Transaction& t, ByteSpan r) {
    const size_t bits = t.map.size() * 32;
    size_t first = t.next_bit;
    while (first < bits && !map_bit(t, first)) ++first;
    size_t end = first;
    while (end < bits && map_bit(t, end)) ++end;
    t.next_bit = end;
    if (first >= bits || first * kBufChunk >= t.block.size()) return;
    const uint64_t room = std::min<uint64_t>((end - first) * kBufChunk, t.block.size() - first * kBufChunk);
    std::copy_n(r.begin(), std::min<uint64_t>(room, r.size()), t.block.begin() + static_cast<ptrdiff_t>(first * kBufChunk));
  }

  // Keeps a logged block of an extent B+tree (format 5: it names its owner);
  // every other buffer is dropped.
  void finish_buffer(Transaction& t, uint32_t tid) {
    t.buf = false;
    const Bytes& b = t.block;
    if (b.size() < kTreeHeader || be32(b, 0) != kLogTreeMagic || be64(b, 56) == 0) return;
    if (out_.tree_block_count >= limits::kMaxXfsLogTreeBlocks) {
      out_.cut = true;
      return;
    }
    ++out_.tree_block_count;
    out_.tree_blocks[t.blkno].push_back({order_, tid, std::move(t.block)});
    t.block.clear();
  }

  XfsLogScan& out_;
  uint64_t order_ = 0;
  std::unordered_map<uint32_t, Transaction> tx_;
  Transaction* last_ = nullptr;
  uint32_t last_tid_ = 0;
};

// The block where the newest cycle's records end and the older cycle's begin
// (0 when the log has not wrapped onto itself): the log's blocks carry cycle
// c + 1 up to that point and c after it.
uint64_t find_head(const LogWindow& w, uint64_t blocks) {
  const uint32_t first = w.cycle_at(0);
  const uint32_t last = w.cycle_at(blocks - 1);
  if (first == 0 || last == 0 || last + 1 != first) return 0;
  uint64_t lo = 0, hi = blocks - 1;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (w.cycle_at(mid) == first) lo = mid;
    else hi = mid;
  }
  return hi;
}

}  // namespace

size_t XfsLoggedInodes::slot(uint64_t ino) const {
  // Inode numbers of one chunk run side by side: mix the bits before
  // taking the low ones.
  uint64_t h = ino * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  size_t i = static_cast<size_t>(h) & (keys_.size() - 1);
  while (keys_[i] != kEmpty && keys_[i] != ino) i = (i + 1) & (keys_.size() - 1);
  return i;
}

void XfsLoggedInodes::grow() {
  std::vector<uint64_t> keys = std::move(keys_);
  std::vector<uint8_t> flags = std::move(flags_);
  keys_.assign(std::max<size_t>(1024, 2 * keys.size()), kEmpty);
  flags_.assign(keys_.size(), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == kEmpty) continue;
    const size_t j = slot(keys[i]);
    keys_[j] = keys[i];
    flags_[j] = flags[i];
  }
}

uint8_t* XfsLoggedInodes::get(uint64_t ino, size_t cap) {
  if (ino == kEmpty) return nullptr;
  if (2 * (used_ + 1) > keys_.size()) {
    if (used_ >= cap) {
      // Full: only numbers already held are answered.
      if (keys_.empty()) return nullptr;
      const size_t i = slot(ino);
      return keys_[i] == ino ? &flags_[i] : nullptr;
    }
    grow();
  }
  const size_t i = slot(ino);
  if (keys_[i] != ino) {
    if (used_ >= cap) return nullptr;
    keys_[i] = ino;
    ++used_;
  }
  return &flags_[i];
}

bool XfsLoggedInodes::contains(uint64_t ino) const {
  if (keys_.empty() || ino == kEmpty) return false;
  return keys_[slot(ino)] == ino;
}

XfsLogScan xfs_log_scan(const ByteSource& src, uint64_t offset, uint64_t bytes, const std::function<bool()>& stop) {
  XfsLogScan out;
  if (bytes > limits::kMaxXfsLogBytes) {
    bytes = limits::kMaxXfsLogBytes;
    out.cut = true;
  }
  const uint64_t blocks = bytes / kBasicBlock;
  if (blocks < 2) return out;
  LogWindow w(src, offset, blocks);
  LogParser parser(out);
  const uint64_t head = find_head(w, blocks);
  Bytes joined;   // a record that runs over the log's end
  Bytes front;    // the log's first blocks, for such records
  bool front_read = false;
  uint64_t next_stop_check = 0;
  uint64_t walked = 0;
  // Oldest records first: from the head to the log's end, then from the
  // start up to the head. A record may run over the end onto the start.
  uint64_t resume = 0;
  for (int part = 0; part < 2; ++part) {
    uint64_t bb = part == 0 ? head : resume;
    const uint64_t end = part == 0 ? blocks : head;
    while (bb < end) {
      if (walked >= next_stop_check) {
        if (stop && stop()) return out;
        next_stop_check = walked + kStopCheckBlocks;
      }
      const ByteSpan h = w.get(bb, 1, end);
      if (h.empty() || be32(h, 0) != kRecordMagic) {
        ++bb;
        ++walked;
        continue;
      }
      const uint32_t cycle = be32(h, 4);
      const uint32_t version = be32(h, 8);
      const uint64_t len = be32(h, 12);
      const uint64_t lsn = be64(h, 16);
      const uint32_t ops = be32(h, 40);
      uint64_t header_blocks = 1;
      if (version == 2) {
        const uint64_t size = be32(h, kHeaderSizeAt);
        const uint64_t per = kCycleWords * kBasicBlock;
        if (size > per) header_blocks = (size + per - 1) / per;
      }
      const uint64_t data_blocks = (len + kBasicBlock - 1) / kBasicBlock;
      const uint64_t total = header_blocks + data_blocks;
      if (cycle == 0 || (version != 1 && version != 2) || len == 0 || len > limits::kMaxXfsLogRecordBytes ||
          header_blocks > limits::kMaxXfsLogRecordBytes / (kCycleWords * kBasicBlock) || total > blocks) {
        ++bb;
        ++walked;
        continue;
      }
      std::span<uint8_t> rec;
      if (bb + total <= blocks) {
        rec = w.get(bb, total, end);
      } else {
        // A record that runs over the log's end goes on at its start, read
        // once (as much as a record can take) beside the window.
        if (!front_read) {
          front_read = true;
          front.resize(std::min(blocks, kMaxRecordBlocks) * kBasicBlock);
          try {
            front.resize(read_full(src, offset, front) / kBasicBlock * kBasicBlock);
          } catch (const CoreError&) {
            front.clear();
          }
        }
        const std::span<uint8_t> tail = w.get(bb, blocks - bb, end);
        const uint64_t rest = (total - (blocks - bb)) * kBasicBlock;
        if (!tail.empty() && rest <= front.size()) {
          joined.assign(tail.begin(), tail.end());
          joined.insert(joined.end(), front.begin(), front.begin() + static_cast<ptrdiff_t>(rest));
          rec = joined;
        }
      }
      // Every block of the record carries its cycle: one that does not was
      // written over by a later record, and the record is not used.
      bool whole = !rec.empty();
      for (uint64_t k = 1; whole && k < total; ++k) whole = be32(rec, k * kBasicBlock) == cycle;
      if (!whole) {
        ++bb;
        ++walked;
        continue;
      }
      // The data's first words put back in place: these blocks are done with.
      const std::span<uint8_t> data = rec.subspan(header_blocks * kBasicBlock);
      for (uint64_t i = 0; i < data_blocks; ++i) {
        const uint64_t hb = i / kCycleWords;  // header block holding this block's word
        const uint64_t at = hb == 0 ? kCycleDataAt + 4 * i : hb * kBasicBlock + 4 + 4 * (i % kCycleWords);
        std::memcpy(data.data() + i * kBasicBlock, rec.data() + at, 4);
      }
      parser.record(ByteSpan(data).first(len), ops, lsn);
      walked += total;
      if (bb + total > blocks) {
        resume = bb + total - blocks;
        break;
      }
      bb += total;
    }
  }
  return out;
}

namespace {

// One block of a deleted file's tree as it stood when its inode was logged:
// the copy the same checkpoint logged, else the newest logged before it,
// else the block on the volume. A block that does not name `ino` as its
// owner, or stands at another level than its parent gives, is not the
// file's (any more).
bool tree_block(const XfsVolume& v, const XfsLogScan& log, const XfsLogInode& copy, uint64_t ino, uint64_t fsb,
                unsigned level, Bytes& out) {
  const auto at = v.fsblock_offset(fsb);
  if (!at) return false;
  out.clear();
  if (const auto it = log.tree_blocks.find((*at - v.part_start) / kBasicBlock); it != log.tree_blocks.end()) {
    const XfsLoggedTreeBlock* best = nullptr;
    for (const XfsLoggedTreeBlock& b : it->second) {
      if (b.tid == copy.tid || b.order <= copy.order)
        if (best == nullptr || b.tid == copy.tid || (best->tid != copy.tid && b.order > best->order)) best = &b;
    }
    if (best != nullptr) out = best->bytes;
  }
  if (out.empty()) {
    try {
      out = read_range(*v.source, *at, v.block_size);
    } catch (const CoreError&) {
      return false;
    }
  }
  return out.size() >= kTreeHeader && be32(out, 0) == kLogTreeMagic && be64(out, 56) == ino && be16(out, 4) == level;
}

void tree_walk(const XfsVolume& v, const XfsLogScan& log, const XfsLogInode& copy, uint64_t ino, uint64_t fsb,
               unsigned level, unsigned depth, uint64_t& budget, std::vector<XfsExtent>& out) {
  if (depth >= limits::kMaxXfsBmbtDepth || out.size() > limits::kMaxXfsExtents || budget == 0) return;
  --budget;
  Bytes block;
  if (!tree_block(v, log, copy, ino, fsb, level, block)) return;
  const uint64_t n = be16(block, 6);
  if (level > 0) {
    if (block.size() <= kTreeHeader) return;
    const uint64_t ptrs = kTreeHeader + 8 * ((block.size() - kTreeHeader) / 16);
    std::vector<uint64_t> children;
    for (uint64_t i = 0; i < n; ++i) {
      const auto child = try_be64(block, ptrs + 8 * i);
      if (!child) break;
      children.push_back(*child);
    }
    for (uint64_t child : children) tree_walk(v, log, copy, ino, child, level - 1, depth + 1, budget, out);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const auto rec = try_sub(block, kTreeHeader + 16 * i, 16);
    if (!rec) break;
    out.push_back(xfs_decode_extent(*rec));
  }
}

}  // namespace

std::vector<XfsExtent> xfs_logged_tree_extents(const XfsVolume& v, const XfsLogScan& log, uint64_t ino,
                                               const XfsLogInode& copy) {
  std::vector<XfsExtent> out;
  const ByteSpan root = copy.btree_root;
  // The root as the kernel keeps it in memory: a whole block header, then
  // as many keys as pointers fit, then the pointers.
  if (!v.v5 || root.size() < kTreeHeader + 16 || be32(root, 0) != kLogTreeMagic) return out;
  const uint16_t level = be16(root, 4);
  const uint16_t n = be16(root, 6);
  const uint64_t maxrecs = (root.size() - kTreeHeader) / 16;
  if (level == 0 || level >= limits::kMaxXfsBmbtDepth || n == 0 || n > maxrecs) return out;
  uint64_t budget = limits::kMaxXfsBmbtBlocks;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t child = be64(root, kTreeHeader + 8 * maxrecs + 8 * i);
    tree_walk(v, log, copy, ino, child, level - 1u, 0, budget, out);
  }
  return out;
}

XfsLogScan xfs_log_inodes(const XfsVolume& v, const std::function<bool()>& stop) {
  if (v.log_start == 0 || v.log_blocks == 0) return {};
  const auto at = v.fsblock_offset(v.log_start);
  if (!at) return {};
  // The log lies inside one AG.
  if (v.fsb_agbno(v.log_start) + v.log_blocks > v.ag_blocks) return {};
  return xfs_log_scan(*v.source, *at, uint64_t{v.log_blocks} * v.block_size, stop);
}

}  // namespace zelto
