// Reading a DMG: the trailer names the property list, the list's "blkx"
// array holds one block table per partition, and each table lists its
// chunks. Zero, ignored and raw chunks are answered without a lock; the
// others are decoded whole, one at a time under the image's lock, and kept
// while the same chunk is read again.

#include "vdisk/dmg.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "compress/adc.hpp"
#include "compress/lzfse.hpp"
#include "limits.hpp"
#include "types/base64.hpp"

namespace zelto {

namespace {

constexpr size_t kTableHead = 204;  // a block table's fixed part
constexpr size_t kEntryBytes = 40;


CoreError bad_table() { return CoreError::invalid_data("tabela de chunks do DMG inválida"); }

uint64_t need(std::optional<uint64_t> v) {
  if (!v) throw bad_table();
  return *v;
}

// The chunks of one decoded block table, appended to `out`.
void read_table(ByteSpan t, uint64_t data_fork, std::vector<DmgChunk>& out) {
  const uint64_t first_sector = be64(t, 8);
  const uint64_t data_offset = be64(t, 24);
  const uint32_t count = be32(t, 200);
  for (uint64_t k = 0; k < count && bin::fits(t.size(), kTableHead + kEntryBytes * k, kEntryBytes); ++k) {
    const ByteSpan e = t.subspan(kTableHead + kEntryBytes * k, kEntryBytes);
    const uint32_t type = be32(e, 0);
    if (type == dmg::kComment || type == dmg::kEnd) continue;
    DmgChunk c;
    c.type = type;
    c.start = need(checked_mul(need(checked_add(first_sector, be64(e, 8))), kSector));
    c.length = need(checked_mul(be64(e, 16), kSector));
    need(checked_add(c.start, c.length));  // the chunk's end must be a number too
    c.stored_offset = need(checked_add(need(checked_add(be64(e, 24), data_offset)), data_fork));
    c.stored_length = be64(e, 32);
    out.push_back(c);
  }
}

}  // namespace

std::vector<DmgChunk> dmg_block_tables(std::string_view plist, uint64_t data_fork) {
  const size_t key = plist.find("<key>blkx</key>");
  if (key == std::string_view::npos) throw CoreError::invalid_data("tabela blkx não encontrada no DMG");
  std::string_view list = plist.substr(key);
  list = list.substr(0, list.find("</array>"));  // to the end when there is none
  std::vector<DmgChunk> chunks;
  Bytes block;
  for (size_t at = list.find("<data>"); at != std::string_view::npos; at = list.find("<data>", at)) {
    at += 6;
    const size_t end = list.find("</data>", at);
    if (end == std::string_view::npos) break;
    base64::decode_lenient(list.substr(at, end - at), block);
    at = end + 7;
    if (block.size() >= kTableHead && bytes_at(block, 0, "mish")) read_table(block, data_fork, chunks);
  }
  return chunks;
}

DmgSource::DmgSource(std::shared_ptr<FileSource> file, std::vector<DmgChunk> chunks, uint64_t size)
    : file_(std::move(file)),
      chunks_(std::move(chunks)),
      size_(size),
      reach_(chunks_.size()),
      zlib_(UnitCodec::Zlib, "chunk zlib inválido"),
      bzip2_(UnitCodec::Bzip2, "chunk bzip2 inválido") {
  uint64_t reach = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) reach_[i] = reach = std::max(reach, chunks_[i].start + chunks_[i].length);
}

DmgSource::~DmgSource() = default;

size_t DmgSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  const uint64_t want = std::min<uint64_t>(out.size(), size_ - offset);
  // The first chunk that ends beyond `offset` (chunks may overlap: the
  // search runs over the running largest end, which only grows).
  const auto at = std::upper_bound(reach_.begin(), reach_.end(), offset);
  const auto it = chunks_.begin() + (at - reach_.begin());
  if (it == chunks_.end() || offset < it->start) {
    // Behind the last chunk, or in a gap before the next one: zeros.
    const uint64_t n = it == chunks_.end() ? want : std::min(want, it->start - offset);
    std::memset(out.data(), 0, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  const DmgChunk& c = *it;
  const uint64_t within = offset - c.start;
  const auto dst = out.first(static_cast<size_t>(std::min(want, c.length - within)));
  switch (c.type) {
    case dmg::kZero:
    case dmg::kIgnored:
      std::memset(dst.data(), 0, dst.size());
      return dst.size();
    case dmg::kRaw: {
      const auto at = checked_add(c.stored_offset, within);
      const size_t got = at ? read_full(*file_, *at, dst) : 0;
      if (got == 0) throw CoreError::end_of_source();
      return got;
    }
    default:
      return read_decoded(static_cast<size_t>(it - chunks_.begin()), within, dst);
  }
}

uint64_t DmgSource::next_data(uint64_t offset) const {
  if (offset >= size_) return offset;
  // Chunks ending at or before `offset` are passed by the same search as a
  // read's; the first chunk after it that holds bytes begins the data (the
  // chunks are sorted by start, so no later one begins earlier).
  const auto at = std::upper_bound(reach_.begin(), reach_.end(), offset);
  for (auto it = chunks_.begin() + (at - reach_.begin()); it != chunks_.end(); ++it) {
    if (it->type == dmg::kZero || it->type == dmg::kIgnored || it->length == 0) continue;
    if (it->start + it->length <= offset) continue;
    return std::max(offset, it->start);
  }
  return size_;
}

void DmgSource::decode(const DmgChunk& c, std::span<uint8_t> into) const {
  size_t made = 0;
  switch (c.type) {
    case dmg::kAdc:
      made = adc_decode(stored_, into);
      break;
    case dmg::kZlib:
      zlib_.decode(stored_, into);  // pads a short stream's end with zeros itself
      return;
    case dmg::kBzip2:
      bzip2_.decode(stored_, into);
      return;
    case dmg::kLzfse:
      try {
        made = lzfse_decode(stored_, into);
      } catch (const CoreError& e) {
        const IoError* io = e.io_error();
        throw CoreError::invalid_data("chunk LZFSE inválido: " + (io ? io->text() : e.display()));
      }
      break;
  }
  std::memset(into.data() + made, 0, into.size() - made);
}

size_t DmgSource::read_decoded(size_t index, uint64_t within, std::span<uint8_t> out) const {
  const DmgChunk& c = chunks_[index];
  std::lock_guard lock(mutex_);
  if (cached_ != index) {
    if (c.length > limits::kMaxDmgChunkBytes || c.stored_length > limits::kMaxDmgChunkBytes)
      throw CoreError::invalid_data("chunk de DMG grande demais");
    if (c.type != dmg::kAdc && c.type != dmg::kZlib && c.type != dmg::kBzip2 && c.type != dmg::kLzfse) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", c.type);
      throw CoreError::invalid_data(std::string("tipo de chunk DMG 0x") + hex + " desconhecido");
    }
    stored_.resize(static_cast<size_t>(c.stored_length));
    if (!stored_.empty() && read_full(*file_, c.stored_offset, stored_) != stored_.size())
      throw CoreError::end_of_source();
    // A whole chunk wanted goes straight to the caller; the cache keeps what
    // it held.
    if (within == 0 && out.size() == c.length) {
      decode(c, out);
      return out.size();
    }
    spare_.resize(static_cast<size_t>(c.length));
    decode(c, spare_);  // a failure leaves the cache as it was
    cache_.swap(spare_);
    cached_ = index;
  }
  std::memcpy(out.data(), cache_.data() + within, out.size());
  return out.size();
}

std::unique_ptr<DmgSource> parse_dmg(std::shared_ptr<FileSource> file) {
  std::array<uint8_t, 8> head{};
  size_t n = 0;
  try {
    n = file->read_at(0, head);
  } catch (const CoreError&) {
    n = 0;
  }
  const ByteSpan h(head.data(), n);
  if (bytes_at(h, 0, "encrcdsa") || bytes_at(h, 0, "cdsaencr")) throw CoreError::invalid_data(kDmgEncryptedText);

  const uint64_t file_size = file->size();
  if (file_size < kSector) throw CoreError::end_of_source();
  const Bytes trailer = read_exact_range(*file, file_size - kSector, kSector);
  const uint64_t data_fork = be64(trailer, 24);
  const uint64_t xml_offset = be64(trailer, 216);
  const uint64_t xml_length = be64(trailer, 224);
  const uint64_t sectors = be64(trailer, 492);
  if (xml_length == 0 || xml_length > limits::kMaxDmgPlistBytes) throw CoreError::invalid_data("plist do DMG ausente ou grande demais");
  // Sized by the file, never by the trailer alone.
  if (!bin::fits(file_size, xml_offset, xml_length)) throw CoreError::end_of_source();
  const Bytes xml = read_exact_range(*file, xml_offset, xml_length);
  std::vector<DmgChunk> chunks =
      dmg_block_tables(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()), data_fork);
  if (chunks.empty()) throw CoreError::invalid_data("DMG sem chunks");
  std::stable_sort(chunks.begin(), chunks.end(), [](const DmgChunk& a, const DmgChunk& b) { return a.start < b.start; });
  uint64_t size = need(checked_mul(sectors, kSector));
  for (const DmgChunk& c : chunks) size = std::max(size, c.start + c.length);
  return std::make_unique<DmgSource>(std::move(file), std::move(chunks), size);
}

}  // namespace zelto
