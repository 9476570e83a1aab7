// The E01 writer: the source is read ahead in large blocks into a ring of
// buffers; each block's three digests run as chains of their own (MD5, the
// slowest, never waits for the compressing), its chunks are compressed on
// every free thread, and the calling thread writes the stored chunks in
// order, so the layout decisions (group and segment ends) depend only on the
// bytes. Any thread of the pass does whatever step is open, the caller too.

#include "ewf/e01_writer.hpp"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "ewf/segment.hpp"
#include "hash/multi_hasher.hpp"
#include "process/cores.hpp"
#include "source/block_pass.hpp"
#include "source/binary.hpp"

namespace zelto {

namespace {

using namespace ewf;

constexpr uint64_t kMaxChunk = 64ull << 20;
constexpr uint64_t kMaxTableEntries = 16375;
constexpr uint64_t kMaxGroupOffset = 0x70000000;
constexpr uint64_t kSegmentReserve = 1244;     // room kept for the closing sections
constexpr uint64_t kBlockBytes = 4ull << 20;   // bytes read (and compressed) per block
constexpr size_t kSlots = 8;                    // blocks held at once, when they are small
constexpr uint64_t kRingBytes = 32ull << 20;    // bytes of source held at once, but 2 blocks at least
constexpr size_t kOutBuffer = 4u << 20;
constexpr unsigned kMaxThreads = 64;

void put16(uint8_t* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A zlib compressor kept for many chunks (a fresh one per chunk would cost
// more than the chunk). Each chunk is a whole buffer, so libdeflate's
// whole-buffer compressor serves: at the same level number it gives zlib's
// ratio or a better one in about half the time.
class Deflater {
 public:
  explicit Deflater(uint32_t level)
      : c_(libdeflate_alloc_compressor(static_cast<int>(std::min<uint32_t>(level, 9)))) {
    if (!c_) throw std::bad_alloc();
  }
  ~Deflater() { libdeflate_free_compressor(c_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The length of the zlib stream of `in` written into `out`, when it fits
  // in out.size() bytes; else nothing.
  std::optional<size_t> pack(std::span<const uint8_t> in, std::span<uint8_t> out) {
    const size_t n = libdeflate_zlib_compress(c_, in.data(), in.size(), out.data(), out.size());
    if (n == 0) return std::nullopt;
    return n;
  }
  // Room enough for the stream of `n` bytes, whatever they are.
  size_t bound(size_t n) { return libdeflate_zlib_compress_bound(c_, n); }

 private:
  libdeflate_compressor* c_;
};

// One slot of the ring: a block of consecutive chunks and what became of
// each of them.
struct Slot {
  Bytes data;                  // the chunks back to back (the last may be short)
  Bytes packed;                // chunk j's zlib stream at j * chunk size
  std::vector<uint32_t> size;  // per chunk: its stream's length; 0 = stored raw
  std::vector<uint32_t> sum;   // per chunk stored raw: its Adler-32
};

bool all_zero(std::span<const uint8_t> b) {
  return b.empty() || (b[0] == 0 && std::memcmp(b.data(), b.data() + 1, b.size() - 1) == 0);
}

// One segment file being written: sequential output through a buffer, and
// patches of bytes already placed.
class OutFile {
 public:
  explicit OutFile(UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kOutBuffer); }
  uint64_t pos() const { return flushed_ + buf_.size(); }
  void put(std::span<const uint8_t> bytes) {
    if (buf_.size() + bytes.size() > kOutBuffer) flush();
    if (bytes.size() >= kOutBuffer / 2) {
      flush();
      write_all(fd_.get(), bytes);
      flushed_ += bytes.size();
      return;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  void patch(uint64_t at, std::span<const uint8_t> bytes) {
    if (at >= flushed_ && at + bytes.size() <= pos()) {
      std::memcpy(buf_.data() + (at - flushed_), bytes.data(), bytes.size());
      return;
    }
    flush();
    pwrite_all(fd_.get(), at, bytes);
  }
  void flush() {
    write_all(fd_.get(), buf_);
    flushed_ += buf_.size();
    buf_.clear();
  }
  void close() {
    flush();
    if (::close(fd_.release()) != 0 && errno != EINTR) throw CoreError::os(errno);
  }

 private:
  UniqueFd fd_;
  uint64_t flushed_ = 0;
  Bytes buf_;
};

// The writing side: segment files, groups and tables, in chunk order.
class SetWriter {
 public:
  SetWriter(std::string base, const E01Params& p, uint64_t chunk_size, uint64_t total, uint64_t chunks,
            std::string header_zlib, std::string header2_zlib)
      : base_(std::move(base)), p_(p), cs_(chunk_size), total_(total), chunks_(chunks),
        header_(std::move(header_zlib)), header2_(std::move(header2_zlib)) {}

  ~SetWriter() {
    if (!finished_) {
      out_.reset();
      for (const std::string& path : created_) ::unlink(path.c_str());
    }
  }
  SetWriter(const SetWriter&) = delete;
  SetWriter& operator=(const SetWriter&) = delete;

  void start() { open_segment(); }

  uint64_t done() const { return done_; }

  // Before every chunk: opens its group; answers false when the run stops.
  bool before_chunk(const ImageStop& stop) {
    if (!in_group_) start_group();
    return !(stop && stop());
  }

  // A chunk: its zlib stream when it has one, else its bytes and their
  // Adler-32.
  void put_chunk(std::span<const uint8_t> raw, std::span<const uint8_t> packed, uint32_t raw_sum,
                 const ImageProgress& progress) {
    const uint64_t rel = out_->pos() - data_start_;
    if (!packed.empty()) {
      entries_.push_back(static_cast<uint32_t>(rel) | kTableCompressed);
      out_->put(packed);
    } else {
      entries_.push_back(static_cast<uint32_t>(rel));
      out_->put(raw);
      uint8_t sum[4];
      put32(sum, raw_sum);
      out_->put(sum);
    }
    ++done_;
    if (progress) progress(std::min(total_, done_ * cs_), total_);
    const bool full = rel > kMaxGroupOffset ||
                      (p_.segment_size != 0 && cs_ + kSegmentReserve + 8 * entries_.size() + out_->pos() >= p_.segment_size) ||
                      entries_.size() >= table_limit_;
    if (full) end_group();
  }

  // The closing sections after the last chunk; the files are kept.
  void finish(const HashDigests& d) {
    uint8_t hash[36] = {};
    bin_from_hex(d.md5, hash, 16);
    put32(hash + 32, adler32(hash, 32));
    section("hash", hash);
    uint8_t digest[80] = {};
    bin_from_hex(d.md5, digest, 16);
    bin_from_hex(d.sha1, digest + 16, 20);
    put32(digest + 76, adler32(digest, 76));
    section("digest", digest);
    section("done", {}, true);
    out_->close();
    out_.reset();
    finished_ = true;
  }

  // A stop: the open file is closed as it stands; the files are kept.
  void abandon() {
    out_->close();
    out_.reset();
    finished_ = true;
  }

 private:
  static void bin_from_hex(const std::string& hex, uint8_t* out, size_t n) {
    auto nib = [](char c) -> uint8_t {
      if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
      if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
      return 0;
    };
    for (size_t i = 0; i < n && 2 * i + 1 < hex.size(); ++i)
      out[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }

  void section(std::string_view type, std::span<const uint8_t> data, bool last = false) {
    const auto d = section_descriptor(type, out_->pos(), data.size(), last);
    out_->put(d);
    out_->put(data);
  }

  std::string next_extension() {
    ++segment_;
    if (segment_ <= 99) {
      char ext[4] = {'E', static_cast<char>('0' + segment_ / 10), static_cast<char>('0' + segment_ % 10), 0};
      ext_ = ext;
    } else if (auto next = ewf_segment_extension(ext_)) {
      ext_ = *next;
    }
    return ext_;
  }

  void open_segment() {
    const std::string path = with_extension(base_, next_extension());
    UniqueFd fd;
    try {
      fd = create_new_file_for_user(path);
    } catch (const CoreError& e) {
      throw CoreError::message(create_new_failure_text(path, e));
    }
    created_.push_back(path);
    out_ = std::make_unique<OutFile>(std::move(fd));
    uint8_t head[kE01FileHeader] = {};
    std::memcpy(head, kE01Signature, 8);
    head[8] = 1;
    put16(head + 9, static_cast<uint16_t>(segment_));
    out_->put(head);
    if (segment_ == 1) {
      section("header", {reinterpret_cast<const uint8_t*>(header_.data()), header_.size()});
      section("header2", {reinterpret_cast<const uint8_t*>(header2_.data()), header2_.size()});
      uint8_t vol[kVolumeRecord] = {};
      vol[0] = 1;
      put32(vol + kVolChunkCount, static_cast<uint32_t>(chunks_));
      put32(vol + kVolSectorsPerChunk, p_.sectors_per_chunk);
      put32(vol + kVolBytesPerSector, p_.bytes_per_sector);
      put64(vol + kVolSectorCount, total_ / p_.bytes_per_sector + (total_ % p_.bytes_per_sector ? 1 : 0));
      vol[36] = 1;
      vol[kVolCompression] = p_.compression != 0 ? 1 : 0;
      put32(vol + kVolSectorsPerChunk2, p_.sectors_per_chunk);
      put32(vol + 1048, adler32(vol, 1048));
      section("volume", vol);
    }
  }

  void start_group() {
    desc_pos_ = out_->pos();
    const uint8_t zeros[kE01Descriptor] = {};
    out_->put(zeros);
    data_start_ = out_->pos();
    table_limit_ = std::min(kMaxTableEntries, chunks_ - done_);
    entries_.clear();
    in_group_ = true;
  }

  void end_group() {
    in_group_ = false;
    const uint64_t end = out_->pos();
    out_->patch(desc_pos_, section_descriptor("sectors", desc_pos_, end - desc_pos_ - kE01Descriptor, false));
    Bytes table(kTableHead + 4 * entries_.size() + 4);
    put32(table.data() + kTableCount, static_cast<uint32_t>(entries_.size()));
    put64(table.data() + kTableBase, data_start_);
    put32(table.data() + 20, adler32(table.data(), 20));
    for (size_t i = 0; i < entries_.size(); ++i) put32(table.data() + kTableHead + 4 * i, entries_[i]);
    put32(table.data() + kTableHead + 4 * entries_.size(),
          adler32(table.data() + kTableHead, 4 * entries_.size()));
    section("table", table);
    section("table2", table);
    if (p_.segment_size != 0 && done_ < chunks_ && cs_ + kSegmentReserve + out_->pos() >= p_.segment_size) {
      section("next", {}, true);
      out_->close();
      out_.reset();
      open_segment();
    }
  }

  const std::string base_;
  const E01Params& p_;
  const uint64_t cs_, total_, chunks_;
  const std::string header_;
  const std::string header2_;
  std::vector<std::string> created_;
  std::unique_ptr<OutFile> out_;
  unsigned segment_ = 0;
  std::string ext_;
  uint64_t done_ = 0;
  bool in_group_ = false;
  uint64_t desc_pos_ = 0, data_start_ = 0, table_limit_ = 0;
  std::vector<uint32_t> entries_;
  bool finished_ = false;
};

std::string os_name() { return "linux"; }

// Reads a block of chunks: the whole block at once, else chunk by chunk
// (each falling back to 512-byte pieces).
void read_block(const ByteSource& src, uint64_t start, std::span<uint8_t> out, uint64_t chunk_size, ByteRanges& bad) {
  if (read_whole(src, start, out)) return;
  for (uint64_t off = 0; off < out.size(); off += chunk_size)
    read_tolerant(src, start + off, out.subspan(off, std::min<uint64_t>(chunk_size, out.size() - off)), bad);
}

}  // namespace

Bytes compress_chunk(std::span<const uint8_t> bytes, uint32_t level) {
  Deflater z(level);
  Bytes out(z.bound(bytes.size()));
  out.resize(z.pack(bytes, out).value_or(0));
  return out;
}

namespace ewf {

std::array<uint8_t, 76> section_descriptor(std::string_view type, uint64_t position, uint64_t data_len, bool last) {
  std::array<uint8_t, 76> d{};
  std::memcpy(d.data(), type.data(), std::min<size_t>(type.size(), 16));
  put64(d.data() + kE01DescNext, last ? position : position + kE01Descriptor + data_len);
  put64(d.data() + kE01DescSize, kE01Descriptor + data_len);
  put32(d.data() + kE01DescChecksum, adler32(d.data(), 72));
  return d;
}

std::string header_text(const E01Params& p, std::string_view version, std::string_view os, std::string_view date) {
  // A tab or line break inside a value would shift every field after it.
  auto flat = [](std::string s) {
    for (char& c : s)
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
  };
  std::string t = "1\nmain\nc\tn\ta\te\tt\tav\tov\tm\tu\tp\n";
  for (const std::string& v : {flat(p.case_number), flat(p.evidence_number), flat(p.description), flat(p.examiner),
                               flat(p.notes), std::string(version), std::string(os), std::string(date),
                               std::string(date)}) {
    t += v;
    t += '\t';
  }
  t += "0\n\n";
  return t;
}

std::string acquisition_date(std::time_t t) {
  if (t < 0) t = 0;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::to_string(tm.tm_year + 1900) + ' ' + std::to_string(tm.tm_mon + 1) + ' ' + std::to_string(tm.tm_mday) +
         ' ' + std::to_string(tm.tm_hour) + ' ' + std::to_string(tm.tm_min) + ' ' + std::to_string(tm.tm_sec);
}

}  // namespace ewf

ImageResult write_e01_image(const SourcePtr& source, const std::string& base, const E01Params& params,
                            const ImageStop& stop, const ImageProgress& progress) {
  const uint64_t cs = uint64_t{params.sectors_per_chunk} * params.bytes_per_sector;
  if (cs < 1 || cs > kMaxChunk) throw CoreError::message("tamanho de chunk EWF inválido");
  const uint64_t total = source->size();
  const uint64_t chunks = total / cs + (total % cs ? 1 : 0);
  if (chunks >= (uint64_t{1} << 32)) throw CoreError::message("imagem grande demais para o formato E01");

  const std::string date = ewf::acquisition_date(params.acquired ? *params.acquired : std::time(nullptr));
  const std::string text = ewf::header_text(params, ZELTO_VERSION, os_name(), date);
  // The same text twice: in Windows-1252 for the readers that take only
  // "header", in UTF-16LE for those that take "header2" (and so read every
  // character of a name such as "Zé Ñandú").
  auto zlib_of = [](const std::string& bytes) {
    const Bytes z = compress_chunk({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 9);
    return std::string(z.begin(), z.end());
  };
  std::string header = zlib_of(ewf::header_cp1252(text));
  std::string header2 = zlib_of(ewf::header_utf16(text));

  ImageResult result;
  MultiHasher hasher;
  SetWriter set(base, params, cs, total, chunks, std::move(header), std::move(header2));
  set.start();

  unsigned threads = params.threads ? params.threads : available_cores();
  threads = std::clamp(threads, 1u, kMaxThreads);
  const bool compress = params.compression != 0;
  const size_t per_block = static_cast<size_t>(std::max<uint64_t>(1, kBlockBytes / cs));
  const size_t block_bytes = static_cast<size_t>(per_block * cs);
  const size_t blocks = static_cast<size_t>(chunks / per_block + (chunks % per_block ? 1 : 0));
  const size_t slots = std::min({kSlots, std::max<size_t>(2, kRingBytes / block_bytes), std::max<size_t>(blocks, 1)});
  std::vector<Slot> ring(slots);
  auto chunk_of = [&](const Slot& s, size_t j) {
    const uint64_t off = j * cs;
    return std::span<const uint8_t>(s.data).subspan(off, std::min<uint64_t>(cs, s.data.size() - off));
  };
  // The stream of a whole chunk of zeros, made once: a third of many disks.
  Bytes zero_stream;
  if (compress && chunks != 0) {
    zero_stream.resize(cs - 1);
    zero_stream.resize(Deflater(params.compression).pack(Bytes(cs, 0), zero_stream).value_or(0));
  }

  BlockPass pass;
  pass.blocks = blocks;
  pass.slots = slots;
  pass.most_helpers = threads;
  // One compressor per thread of the pass, made by that thread when first
  // needed.
  std::vector<std::unique_ptr<Deflater>> deflaters(block_pass_hands(threads));
  // Whatever the reads find unreadable goes to the result's bad ranges: the
  // fills run in order, one at a time.
  pass.fill = [&](size_t i, size_t slot) {
    Slot& s = ring[slot];
    const uint64_t first = uint64_t{i} * per_block;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(per_block, chunks - first));
    const uint64_t at = first * cs;
    s.data.resize(static_cast<size_t>(std::min<uint64_t>(block_bytes, total - at)));
    if (compress && s.packed.size() < block_bytes) s.packed.resize(block_bytes);
    s.size.assign(count, 0);
    s.sum.resize(count);
    read_block(*source, at, s.data, cs, result.bad_ranges);
  };
  for (size_t k = 0; k < MultiHasher::kDigests; ++k)
    pass.chains.push_back([&, k](size_t, size_t slot) { hasher.update_digest(k, ring[slot].data); });
  pass.pieces_per_block = per_block;
  pass.piece = [&](size_t, size_t slot, size_t j, unsigned hand) {
    Slot& s = ring[slot];
    if (j >= s.size.size()) return;
    const auto chunk = chunk_of(s, j);
    if (compress) {
      const std::span<uint8_t> out = std::span<uint8_t>(s.packed).subspan(j * cs, chunk.size() - 1);
      std::optional<size_t> n;
      if (chunk.size() == cs && !zero_stream.empty() && all_zero(chunk)) {
        std::memcpy(out.data(), zero_stream.data(), zero_stream.size());
        n = zero_stream.size();
      } else {
        if (!deflaters[hand]) deflaters[hand] = std::make_unique<Deflater>(params.compression);
        n = deflaters[hand]->pack(chunk, out);
      }
      if (n && *n != 0) {
        s.size[j] = static_cast<uint32_t>(*n);
        return;
      }
    }
    s.sum[j] = adler32(chunk.data(), chunk.size());
  };
  bool cancelled = false;
  pass.take = [&](size_t, size_t slot) {
    const Slot& s = ring[slot];
    for (size_t j = 0; j < s.size.size(); ++j) {
      if (!set.before_chunk(stop)) {
        cancelled = true;
        return false;
      }
      const auto packed = s.size[j] ? std::span<const uint8_t>(s.packed).subspan(j * cs, s.size[j])
                                    : std::span<const uint8_t>();
      set.put_chunk(chunk_of(s, j), packed, s.sum[j], progress);
    }
    return true;
  };
  run_block_pass(pass);
  if (cancelled) {
    set.abandon();
    result.bytes = set.done() * cs;
    result.cancelled = true;
    clip_bad_ranges(result.bad_ranges, result.bytes);
  } else {
    const HashDigests d = multi_hash_finish(std::move(hasher));
    set.finish(d);
    result.bytes = total;
    result.md5 = d.md5;
    result.sha1 = d.sha1;
    result.sha256 = d.sha256;
  }
  write_image_map(base, result);
  return result;
}

}  // namespace zelto
