// Opening and reading VMDK images. Grain tables are read per request (one
// read covers the entries of every grain the request touches); grains that
// lie back to back in the file are read at once; a compressed grain is
// inflated once and kept while its extent's next reads stay in it.

#include "vdisk/vmdk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "limits.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

// Two uses: a text descriptor file above 1 MiB is refused, while a descriptor embedded in a sparse
// extent is only cut at that length.
constexpr uint64_t kMaxDescriptorBytes = 0x100000;
// 12 KiB from the start of a file: an embedded descriptor that runs on beyond this is seen only up
// to here.
constexpr uint64_t kEmbeddedProbeBytes = 0x3000;
// Grain table entries taken in one read. At 4 bytes each the stack buffers below hold 2048 bytes;
// with 64 KiB grains one batch covers 32 MiB of disk.
constexpr uint64_t kGtBatch = 512;
constexpr uint32_t kCompressedFlag = 1u << 16;


std::string lossy(ByteSpan b) { return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// Bytes up to the first NUL, as text.
std::string cut_at_nul(ByteSpan b) {
  // Without a NUL the search ends at b.end(), so the whole span is kept.
  const auto nul = std::find(b.begin(), b.end(), uint8_t{0});
  return lossy(b.first(static_cast<size_t>(nul - b.begin())));
}

// Folds only A to Z; all other bytes must match exactly. Enough for the hexadecimal ids and the
// ".vmdk" suffix it is used on.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The views point into `text`, which must outlive them. Text that ends in a newline yields one
// more, empty, line, and so does empty text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(trim_unicode_whitespace(line));
    pos = nl + 1;
  }
  return out;
}

// Stops after `max` words and ignores the rest of the line, so a quoted file name with blanks in
// it does no harm to the words before it.
std::vector<std::string_view> words_of(std::string_view line, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal count with an optional leading "+"; no value on anything else or
// on overflow.
std::optional<uint64_t> decimal(std::string_view s) {
  // Only one sign is dropped: "+8" gives 8, while "+" alone and "++8" give no value.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps can overflow: for 18446744073709551616 the multiplication still fits and adding
    // the final 6 does not.
    const auto m = checked_mul(v, 10);
    const auto a = m ? checked_add(*m, static_cast<uint64_t>(c - '0')) : std::nullopt;
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

// An absolute name replaces the folder altogether. Otherwise `folder` must not be empty, since its
// last character is read.
std::string join_path(const std::string& folder, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// An extent file named by a descriptor: opened only when it is a regular file
// within the image's reach. A missing one is named with the system's reason:
// a split image copied without one of its files says which.
std::shared_ptr<FileSource> open_extent_file(const std::string& folder, const std::string& name,
                                             const ImageReach& reach) {
  const std::string joined = join_path(folder, name);
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0) {
    // errno is taken before any text is built, as a later library call could overwrite it.
    const CoreError e = CoreError::os(errno);
    throw CoreError::invalid_data("arquivo de extensão " + utf8_lossy(joined) + " ausente: " +
                                  (e.io_error() ? e.io_error()->text() : e.display()));
  }
  // The reach is asked only once the file is known to exist, so a missing file and a refused one
  // give different messages. What gets opened is the path that admit returned, not the joined one.
  const auto admitted = reach.admit(joined);
  if (!admitted) throw CoreError::invalid_data("extensão VMDK " + utf8_lossy(name) + " recusada: " + reach.refusal(joined));
  return open_file_source(*admitted);
}

// True for an empty `s`; the UUID test below counts on that, and the CID test checks the length
// first.
bool all_chars_in(std::string_view s, std::string_view set) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; });
}

// Needs at least one character before the suffix: a file called just ".vmdk" does not count.
bool is_vmdk_name(const std::string& name) {
  return name.size() > 5 && ascii_iequal(std::string_view(name).substr(name.size() - 5), ".vmdk");
}

// The parent of a differencing disk, from its descriptor text.
std::unique_ptr<ByteSource> resolve_vmdk_parent(const std::string& text, const std::string& path, unsigned depth,
                                                const ImageReach& reach) {
  // Either a parentCID or a parent UUID marks a differencing disk. A parentCID of eight f's, in
  // either case, is the format's way of saying there is no parent.
  auto parent_cid = vmdk_descriptor_value(text, "parentCID");
  if (parent_cid && (parent_cid->empty() || (parent_cid->size() == 8 && all_chars_in(*parent_cid, "fF"))))
    parent_cid.reset();
  auto uuid = vmdk_descriptor_value(text, "ddb.uuid.parent");
  if (uuid && all_chars_in(*uuid, "0-")) uuid.reset();  // empty included
  auto hint = vmdk_descriptor_value(text, "parentFileNameHint");
  if (hint && hint->empty()) hint.reset();
  // A file name hint alone does not make a parent: without a CID or UUID the disk stands by
  // itself.
  if (!parent_cid && !uuid) return nullptr;
  const std::string folder = folder_of(path);
  std::vector<std::string> candidates;
  bool found = false;
  if (hint) {
    candidates = parent_path_candidates(folder, {*hint});
    // One admitted candidate is enough to skip the folder search below.
    for (const auto& c : candidates) found = found || reach.admit(c).has_value();
  }
  if (!found && uuid) {
    // The child's folder and those above it up to the opened image's, each
    // in listing order: a parent is never sought outside the reach.
    namespace fs = std::filesystem;
    // Errors go to `ec` instead of being thrown: a folder that can't be resolved or listed ends
    // the search, and the checks after it decide what to report.
    std::error_code ec;
    fs::path dir = fs::canonical(folder, ec);
    // At most three folders: the child's own, the one above it and the one above that.
    for (int level = 0; level < 3 && !ec && !found && (dir == reach.root || reach.holds(dir.string())); ++level) {
      fs::directory_iterator it(dir, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name test comes first because it is cheap; only files that pass both tests have
        // their descriptor read.
        if (!is_vmdk_name(name) || !reach.admit(it->path().string())) continue;
        const auto desc = read_embedded_descriptor(it->path().string());
        const auto image = desc ? vmdk_descriptor_value(*desc, "ddb.uuid.image") : std::nullopt;
        if (image && ascii_iequal(*image, *uuid)) {
          // Replaces the candidates from the hint, so that the CID check and the opening below
          // both work on the file matched by UUID.
          candidates = {it->path().string()};
          found = true;
          break;
        }
      }
      // The root folder is its own parent; without this stop the loop would list it again.
      if (!dir.has_relative_path()) break;
      dir = dir.parent_path();
    }
  }
  // With a hint nothing is thrown here even if no candidate was admitted: the list still goes to
  // open_parent_disk.
  if (!found && !hint) {
    if (!uuid)
      throw CoreError::invalid_data("VMDK com pai, mas o descritor não diz qual (sem parentFileNameHint nem ddb.uuid.parent)");
    throw CoreError::invalid_data("VMDK com pai identificado só por UUID (VirtualBox) e o pai não está na pasta da imagem (" +
                                  utf8_lossy(reach.root) + ")");
  }
  // A parent written to after the child was made gets a new CID, and the child's blocks no longer
  // fit it. With parentCID=1a2b3c4d a parent whose CID is 1A2B3C4D passes and one with 1a2b3c4e
  // throws. Only the first admitted candidate is compared; when its descriptor or CID can't be
  // read, the comparison is skipped.
  if (parent_cid) {
    for (const auto& c : candidates) {
      const auto admitted = reach.admit(c);
      if (!admitted) continue;
      const auto desc = read_embedded_descriptor(*admitted);
      const auto cid = desc ? vmdk_descriptor_value(*desc, "CID") : std::nullopt;
      if (cid && !ascii_iequal(*cid, *parent_cid))
        throw CoreError::invalid_data("o pai " + utf8_lossy(c) + " foi alterado depois do filho (CID " + *cid + " em vez de " +
                  *parent_cid + "); os dados do filho não valem mais");
      break;
    }
  }
  return open_parent_disk(candidates, depth, false, reach);
}

// Declared ahead because parse_vmdk_sparse calls it before its definition.
VmdkExtent read_sparse_extent(std::shared_ptr<FileSource> file);

}  // namespace

// The first line of the form key, optional blanks, "=" wins; case matters. Looking for "CID" does
// not hit "parentCID=...", as the key must open the line, nor "CIDx=1", as "=" must follow it. A
// key with nothing after "=" gives an empty string, not an absent value, and callers treat the two
// apart.
std::optional<std::string> vmdk_descriptor_value(std::string_view text, std::string_view key) {
  // Only a line that starts with the key is trimmed: a descriptor is mostly
  // other lines, and a large one must not cost a pass per line and key.
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t start = 0;
    while (start < line.size()) {
      const Utf8Char c = utf8_char_at(line, start);
      if (!c.valid || !is_unicode_whitespace(c.cp)) break;
      start += c.len;
    }
    line.remove_prefix(start);
    if (line.substr(0, key.size()) != key) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    // Trimming the end may have cut into a key that itself ends in whitespace; substr(key.size())
    // would throw on a line shorter than the key.
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;
    // Blanks outside the quotes are dropped here, before the quotes; those inside the quotes stay.
    std::string_view v = trim_unicode_whitespace(rest.substr(1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

// Serves to look into possible parents, so a file that can't be opened, read or recognised gives
// no value instead of an error. Accepts both a sparse extent with a descriptor inside and a plain
// text descriptor.
std::optional<std::string> read_embedded_descriptor(const std::string& path) {
  try {
    const auto file = open_file_source(path);
    const Bytes b = read_range(*file, 0, std::min(file->size(), kEmbeddedProbeBytes));
    if (b.size() < 4) return std::nullopt;
    if (bytes_at(b, 0, "KDMV")) {
      // The descriptor's length field occupies bytes 36 to 43, so the header must reach byte 44.
      if (b.size() < 44) return std::nullopt;
      // Offset and length are in sectors: with 512-byte sectors, offset 1 and length 20 give bytes
      // 512 to 10752, inside the 12 KiB probed.
      const auto start = checked_mul(le64(b, 28), kSector);
      const auto len = checked_mul(le64(b, 36), kSector);
      if (!start || *start > b.size()) return std::nullopt;
      // A length that overflows or passes the probed bytes is cut at their end; it is not an error
      // here.
      const uint64_t end = len ? std::min<uint64_t>(b.size(), checked_add(*start, *len).value_or(UINT64_MAX)) : b.size();
      return cut_at_nul(ByteSpan(b).subspan(static_cast<size_t>(*start), static_cast<size_t>(end - *start)));
    }
    if (bytes_at(b, 0, "# Disk Desc")) return lossy(b);
  } catch (const CoreError&) {
  }
  return std::nullopt;
}

VmdkExtent parse_vmdk_sparse(std::shared_ptr<FileSource> file) {
  try {
    return read_sparse_extent(std::move(file));
  } catch (const CoreError& e) {
    // Metadata that the file ends before: a cut copy, not a damaged disk.
    const IoError* io = e.io_error();
    if (io && io->kind == IoKind::UnexpectedEof) throw CoreError::invalid_data("VMDK truncado");
    throw;
  }
}

namespace {

// Fills in everything the extent's own file tells. `start` and `size` are left to the caller, who
// knows where the extent lies on the disk.
VmdkExtent read_sparse_extent(std::shared_ptr<FileSource> file) {
  Bytes h(kSector);
  // Shortened to what was really read, so the signature is judged before the length: a tiny file
  // of another kind is reported as lacking the signature, not as truncated.
  h.resize(read_full(*file, 0, h));
  if (!bytes_at(h, 0, "KDMV")) {
    if (bytes_at(h, 0, "SESp") || bytes_at(h, 0, "seSp")) throw CoreError::invalid_data("VMDK no formato SEsparse (vSphere) não é suportado");
    throw CoreError::invalid_data("extensão VMDK sem assinatura KDMV");
  }
  if (h.size() < kSector) throw CoreError::invalid_data("VMDK truncado");
  if (le64(h, 56) == UINT64_MAX) {
    // Stream-optimized: the real header is the footer near the end.
    const uint64_t size = file->size();
    // Room for three sectors: the header at the front, the footer, and the end-of-stream marker
    // that closes the file.
    if (size < 1536) throw CoreError::invalid_data("VMDK truncado");
    // The footer is the last sector but one, hence 1024 bytes from the end. It replaces `h`, so
    // every field below comes from it.
    h = read_exact_range(*file, size - 1024, kSector);
    if (!bytes_at(h, 0, "KDMV")) throw CoreError::invalid_data("rodapé do VMDK streamOptimized ausente");
  }
  VmdkExtent e;
  e.type = VmdkExtent::Type::Sparse;
  const uint32_t flags = le32(h, 8);
  const uint64_t capacity = le64(h, 12);
  // Must be a power of two, which also rules out zero: it and the entries per table are divisors
  // from here on.
  const uint64_t grain_sectors = le64(h, 20);
  const uint64_t desc_offset = le64(h, 28), desc_sectors = le64(h, 36);
  e.per_table = le32(h, 44);
  const uint64_t gd_offset = le64(h, 56);
  // Real grains are 64 KiB; a larger one than the cap is damage, not a disk.
  if (!std::has_single_bit(grain_sectors) || grain_sectors > limits::kMaxVmdkGrainBytes / kSector || e.per_table == 0)
    throw CoreError::invalid_data("cabeçalho VMDK inválido");
  // The usual 128 sectors make grains of 65536 bytes.
  e.grain_bytes = grain_sectors * kSector;
  const auto capacity_bytes = checked_mul(capacity, kSector);
  if (!capacity_bytes) throw CoreError::invalid_data("cabeçalho VMDK inválido");
  e.capacity_bytes = *capacity_bytes;
  e.compressed = (flags & kCompressedFlag) != 0;
  if (e.compressed && le16(h, 77) != 1) throw CoreError::invalid_data("compressão de grão VMDK desconhecida");
  // Zero in either field means no embedded descriptor, and e.descriptor stays without a value.
  if (desc_offset != 0 && desc_sectors != 0) {
    const auto at = checked_mul(desc_offset, kSector);
    const uint64_t len = std::min(checked_mul(desc_sectors, kSector).value_or(UINT64_MAX), kMaxDescriptorBytes);
    if (!at) throw CoreError::invalid_data("cabeçalho VMDK inválido");
    e.descriptor = cut_at_nul(read_exact_range(*file, *at, len));
  }
  // Sectors covered by one directory entry: 512 entries of 128-sector grains make 65536 sectors,
  // or 32 MiB.
  const uint64_t per_directory_entry = uint64_t{e.per_table} * grain_sectors;  // < 2^32 * 2^11
  // Rounded up by testing the remainder, as adding to a huge capacity first could overflow. A
  // capacity of 4192256 sectors gives 63 full entries and a partial one, so 64.
  const uint64_t entries =
      check_table_size(capacity / per_directory_entry + (capacity % per_directory_entry != 0), 4, "diretório de grãos");
  const auto gd_at = checked_mul(gd_offset, kSector);
  // The whole directory must lie inside the file; this is settled before read_exact_range is asked
  // for it.
  if (!gd_at || !bin::fits(file->size(), *gd_at, entries * 4)) throw CoreError::end_of_source();
  e.directory = le_u32_table(read_exact_range(*file, *gd_at, entries * 4));
  // Only compressed extents get a cache, and read_sparse touches it only for those.
  if (e.compressed) e.cache = std::make_unique<VmdkExtent::GrainCache>();
  // Moved last, since all the reads above still use `file`.
  e.file = std::move(file);
  return e;
}

}  // namespace

// Takes either a sparse extent, which then is the whole disk, or a text descriptor that lists the
// extents. Both ways leave `text` filled, and the parent is looked up from it at the end.
std::unique_ptr<VmdkSource> parse_vmdk_descriptor(std::shared_ptr<FileSource> file, const std::string& path,
                                                  unsigned depth, const ImageReach& reach) {
  uint8_t magic[4] = {};
  size_t got = 0;
  try {
    got = file->read_at(0, magic);
  } catch (const CoreError&) {
    // A failed probe leads to the text branch, which reads the file again and lets an error
    // through to the caller.
    got = 0;
  }
  std::vector<VmdkExtent> extents;
  std::string text;
  if (got == 4 && std::memcmp(magic, "KDMV", 4) == 0) {
    VmdkExtent e = parse_vmdk_sparse(std::move(file));
    e.start = 0;
    // The header's capacity sets the size; extent lines in the embedded descriptor are not
    // consulted.
    e.size = e.capacity_bytes;
    text = e.descriptor.value_or("");
    extents.push_back(std::move(e));
  } else {
    if (file->size() > kMaxDescriptorBytes) throw CoreError::invalid_data("descritor VMDK grande demais");
    text = lossy(read_range(*file, 0, file->size()));
    file.reset();
    const std::string folder = folder_of(path);
    uint64_t start = 0;
    for (std::string_view line : lines_of(text)) {
      const auto words = words_of(line, 3);
      if (words.size() < 3) continue;
      // The access word only serves to recognise an extent line: all three kinds are handled alike
      // afterwards.
      if (words[0] != "RW" && words[0] != "RDONLY" && words[0] != "NOACCESS") continue;
      const auto sectors = decimal(words[1]);
      if (!sectors) continue;
      const std::string_view type = words[2];
      std::optional<std::string> name;
      // From the first quote to the last one on the line, so blanks in the name survive.
      const size_t q1 = line.find('"'), q2 = line.rfind('"');
      if (q1 != std::string_view::npos && q2 != q1) name = std::string(line.substr(q1 + 1, q2 - q1 - 1));
      const auto bytes = checked_mul(*sectors, kSector);
      if (!bytes) throw CoreError::invalid_data("tamanho da extensão VMDK difere do descritor");
      VmdkExtent e;
      if (type == "SPARSE") {
        if (!name) throw CoreError::invalid_data("extensão SPARSE sem nome de arquivo");
        e = parse_vmdk_sparse(open_extent_file(folder, *name, reach));
        // The descriptor and the extent's own header must agree, because the next extent's start
        // is worked out from the descriptor's figure.
        if (e.capacity_bytes != *bytes) throw CoreError::invalid_data("tamanho da extensão VMDK difere do descritor");
      } else if (type == "ZERO") {
        e.type = VmdkExtent::Type::Zero;
      } else if (type == "FLAT" || type == "VMFS") {
        if (!name) throw CoreError::invalid_data("extensão FLAT sem nome de arquivo");
        e.type = VmdkExtent::Type::Flat;
        // What follows the closing quote is the offset in sectors: `"a-flat.vmdk" 128` starts at
        // byte 65536. Absent or not a number, it counts as 0.
        const auto off = decimal(trim_unicode_whitespace(line.substr(q2 + 1)));
        const auto off_bytes = checked_mul(off.value_or(0), kSector);
        if (!off_bytes) throw CoreError::invalid_data("deslocamento da extensão FLAT inválido");
        e.file_offset = *off_bytes;
        e.file = open_extent_file(folder, *name, reach);
      } else {
        // Refused, not skipped: leaving an extent out would shift all those after it to the wrong
        // place.
        throw CoreError::invalid_data("tipo de extensão VMDK " + std::string(type) + " não suportado");
      }
      // Extents lie end to end in the order of their lines. This keeps the list sorted by `start`,
      // as the binary searches in VmdkSource need.
      e.start = start;
      e.size = *bytes;
      // Once this sum is known to fit, start + size can be computed for the extent later without
      // overflow.
      const auto next = checked_add(start, *bytes);
      if (!next) throw CoreError::invalid_data("tamanho da extensão VMDK difere do descritor");
      start = *next;
      extents.push_back(std::move(e));
    }
    if (extents.empty()) throw CoreError::invalid_data("descritor VMDK sem extensões");
  }
  auto parent = resolve_vmdk_parent(text, path, depth, reach);
  return std::make_unique<VmdkSource>(std::move(extents), std::move(parent));
}

// Expects the extents sorted by `start` with no gaps between them; the disk ends where the last
// one does.
VmdkSource::VmdkSource(std::vector<VmdkExtent> extents, std::unique_ptr<ByteSource> parent)
    : extents_(std::move(extents)), parent_(std::move(parent)) {
  // Empty extents take no room; dropping them keeps the search simple.
  std::erase_if(extents_, [](const VmdkExtent& e) { return e.size == 0; });
  size_ = extents_.empty() ? 0 : extents_.back().start + extents_.back().size;
}

// Zero extents have no file, hence the null test. A parent that is gone makes the whole chain
// gone.
bool VmdkSource::gone() const {
  for (const auto& e : extents_)
    if (e.file && e.file->gone()) return true;
  return parent_ && parent_->gone();
}

// May return less than asked: a read stops at the end of its extent, and in a sparse one at the
// end of a run of like grains. Callers go on from there.
size_t VmdkSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_ || out.empty()) return 0;
  // Finds the first extent starting after `offset`; the one before it holds the offset. With
  // starts 0 and 1000, offset 1000 finds the end of the list and steps back to the second.
  auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                             [](uint64_t off, const VmdkExtent& e) { return off < e.start; });
  if (it == extents_.begin()) return 0;
  const VmdkExtent& e = *--it;
  const uint64_t n = std::min<uint64_t>(out.size(), e.start + e.size - offset);
  const std::span<uint8_t> dst = out.first(static_cast<size_t>(n));
  switch (e.type) {
    case VmdkExtent::Type::Zero:
      std::memset(dst.data(), 0, dst.size());
      return dst.size();
    case VmdkExtent::Type::Flat: {
      const auto at = checked_add(e.file_offset, offset - e.start);
      const size_t got = at ? read_full(*e.file, *at, dst) : 0;
      // Returning 0 would look like the end of the disk, though the descriptor promises data here.
      if (got == 0) throw CoreError::end_of_source();
      return got;
    }
    case VmdkExtent::Type::Sparse:
      return read_sparse(e, offset, dst);
  }
  return 0;
}

// The first position from `offset` on where this extent itself may hold data, or its end if there
// is none; the parent is not considered. In doubt it answers "data here", so that the read runs
// and reports the trouble. `budget` counts the grain table entries still allowed and is shared by
// all extents of one next_data call.
uint64_t VmdkSource::next_own_data(const VmdkExtent& e, uint64_t offset, uint64_t& budget) const {
  const uint64_t end = e.start + e.size;
  switch (e.type) {
    case VmdkExtent::Type::Zero:
      return end;
    case VmdkExtent::Type::Flat: {
      const auto at = checked_add(e.file_offset, offset - e.start);
      if (!at) return offset;
      const uint64_t next = e.file->next_data(*at);
      // Turns a file position back into a disk position: with start 1048576 and file_offset 65536,
      // data at file byte 131072 lies at disk byte 1114112.
      return next - e.file_offset >= e.size ? end : std::max(offset, e.start + (next - e.file_offset));
    }
    case VmdkExtent::Type::Sparse:
      break;
  }
  uint64_t grain = (offset - e.start) / e.grain_bytes;
  const uint64_t grains = (e.size + e.grain_bytes - 1) / e.grain_bytes;
  // The first grain may begin before `offset`, and the answer must not go back: with 65536-byte
  // grains, offset 70000 in grain 1 gives 70000, not 65536.
  auto at = [&](uint64_t g) { return std::max(offset, e.start + g * e.grain_bytes); };
  while (grain < grains) {
    const uint64_t table = grain / e.per_table;
    // Past the directory (a descriptor may state any size): nothing more.
    if (table >= e.directory.size()) return end;
    // One step per directory entry: at most limits::kMaxTableBytes / 4.
    const uint64_t gt = e.directory[table];
    // No table to look at, so all the grains it would cover are passed at once, without a read and
    // without using the budget.
    if (gt <= 1) {
      grain = (table + 1) * e.per_table;
      continue;
    }
    const uint64_t index = grain % e.per_table;
    // Stays within the table, the buffer, the extent and the budget, whichever ends first.
    const uint64_t count = std::min({e.per_table - index, kGtBatch, grains - grain, budget});
    if (count == 0) return at(grain);  // walked enough: what follows may be data
    uint8_t raw[kGtBatch * 4];
    size_t got = 0;
    try {
      got = read_full(*e.file, gt * kSector + index * 4, std::span(raw, static_cast<size_t>(count * 4)));
    } catch (const CoreError&) {
      return at(grain);  // unreadable table: the read there tells
    }
    // A short read near the end of the file may cut an entry in half; only whole ones count.
    const uint64_t entries = got / 4;
    if (entries == 0) return at(grain);
    for (uint64_t k = 0; k < entries; ++k)
      if (le32(ByteSpan(raw, got), k * 4) > 1) return at(grain + k);
    grain += entries;
    budget -= entries;
  }
  return end;
}

uint64_t VmdkSource::next_data(uint64_t offset) const {
  if (offset >= size_) return offset;
  auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                             [](uint64_t off, const VmdkExtent& e) { return off < e.start; });
  if (it == extents_.begin()) return offset;
  --it;
  // One allowance for the entire walk, turned from bytes into 4-byte entries.
  uint64_t budget = limits::kMaxHoleWalkBytes / 4;
  uint64_t own = size_;
  for (uint64_t at = offset; it != extents_.end(); ++it) {
    at = std::max(at, it->start);
    if (at >= it->start + it->size) continue;
    own = next_own_data(*it, at, budget);
    // An answer before the extent's end is data. With the budget spent the walk stops too, and the
    // position reached is given as possible data.
    if (own < it->start + it->size || budget == 0) break;
    // This extent was all hole. If it was the last, the answer is the end of the disk.
    own = size_;
  }
  // Nothing can come before `offset`, so the parent is asked only when this image has a hole
  // there; its data may show through earlier than the image's own.
  if (own == offset || !parent_) return std::min(own, size_);
  return std::min({own, size_, parent_next_data(parent_.get(), offset, size_)});
}

// Serves one run of grains of the same kind per call, starting with the grain that holds `offset`.
size_t VmdkSource::read_sparse(const VmdkExtent& e, uint64_t offset, std::span<uint8_t> out) const {
  // With 65536-byte grains and 512 entries per table, byte 40000000 of the extent is in grain 610,
  // 23040 bytes into it: table 1, index 98.
  const uint64_t r = offset - e.start;
  const uint64_t grain = r / e.grain_bytes;
  const uint64_t within = r % e.grain_bytes;
  const uint64_t table = grain / e.per_table;
  const uint64_t index = grain % e.per_table;
  const uint64_t want = out.size();
  // Grains of this table the read touches.
  const uint64_t grains = std::min({(within + want + e.grain_bytes - 1) / e.grain_bytes, e.per_table - index, kGtBatch});
  auto from_parent = [&](uint64_t count) {
    // The run starts `within` bytes into its first grain, so that part is taken off.
    const uint64_t n = std::min(want, count * e.grain_bytes - within);
    read_parent(parent_.get(), offset, out.first(static_cast<size_t>(n)));
    return static_cast<size_t>(n);
  };
  // A disk larger than its directory covers reads there as if the table were absent.
  const uint64_t gt = table < e.directory.size() ? e.directory[table] : 0;
  if (gt <= 1) return from_parent(grains);
  uint8_t raw[kGtBatch * 4];
  const size_t got = read_full(*e.file, gt * kSector + index * 4, std::span(raw, static_cast<size_t>(grains * 4)));
  const uint64_t entries = got / 4;
  if (entries == 0) throw CoreError::end_of_source();
  const ByteSpan gtb(raw, got);
  // The first entry decides how the read is served; the following ones only tell how far it can go
  // on the same way.
  const uint64_t g0 = le32(gtb, 0);
  // Counts the entries from the first that satisfy `same` and turns them into bytes: two grains of
  // 65536 entered at 23040 allow 108032, or less if less is wanted.
  auto run_of = [&](auto same) {
    uint64_t k = 1;
    while (k < entries && same(le32(gtb, k * 4), k)) ++k;
    return std::min(want, k * e.grain_bytes - within);
  };
  // 0: the grain was never written in this image, so the parent's content shows.
  if (g0 == 0) {
    const uint64_t n = run_of([](uint64_t v, uint64_t) { return v == 0; });
    read_parent(parent_.get(), offset, out.first(static_cast<size_t>(n)));
    return static_cast<size_t>(n);
  }
  // 1: the grain is zero in this image and hides whatever the parent holds there.
  if (g0 == 1) {
    const uint64_t n = run_of([](uint64_t v, uint64_t) { return v == 1; });
    std::memset(out.data(), 0, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  if (!e.compressed) {
    const uint64_t step = e.grain_bytes / kSector;
    // Grains adjoin in the file when each entry grows by one grain in sectors: 2048, 2176, 2304
    // for 128-sector grains can be read in one go.
    const uint64_t n = run_of([&](uint64_t v, uint64_t k) { return v == g0 + k * step; });
    const size_t placed = read_full(*e.file, g0 * kSector + within, out.first(static_cast<size_t>(n)));
    if (placed == 0) throw CoreError::end_of_source();
    return placed;
  }
  // Compressed grains are served one per call, as each must be inflated by itself.
  const uint64_t n = std::min(want, e.grain_bytes - within);
  VmdkExtent::GrainCache& cache = *e.cache;
  // Held through the file read and the inflating, since the buffers and the decoder are shared by
  // all threads reading this extent.
  std::lock_guard lock(cache.mutex);
  if (cache.grain != grain) {
    // The marker and, in the same read, as many bytes as a grain usually
    // takes compressed; a grain stored larger needs a second read.
    const uint64_t at = g0 * kSector;
    // 12 bytes of marker, the grain and a sixteenth more: 69644 for a 64 KiB grain.
    const uint64_t guess = 12 + e.grain_bytes + e.grain_bytes / 16;
    cache.stored.resize(static_cast<size_t>(guess));
    const size_t got = read_full(*e.file, at, cache.stored);
    if (got < 12) throw CoreError::end_of_source();
    const uint32_t stored = le32(cache.stored, 8);
    // Bounds the second buffer before it is sized from a number in the file: at most 128 KiB for a
    // 64 KiB grain.
    if (stored < 1 || stored > 2 * e.grain_bytes) throw CoreError::invalid_data("grão VMDK comprimido com tamanho inválido");
    size_t have = got;
    // A first read that came back short has met the end of the file, so a second one would bring
    // nothing.
    if (12 + uint64_t{stored} > got && got == guess) {
      cache.stored.resize(12 + stored);
      have += read_full(*e.file, at + got, std::span(cache.stored).subspan(got));
    }
    const ByteSpan in = ByteSpan(cache.stored).subspan(12, std::min<size_t>(stored, have - 12));
    // A whole grain wanted goes straight to the caller; the cache keeps
    // what it held.
    if (within == 0 && n == e.grain_bytes) {
      cache.decoder.decode(in, out.first(static_cast<size_t>(n)));
      return static_cast<size_t>(n);
    }
    cache.spare.resize(static_cast<size_t>(e.grain_bytes));
    cache.decoder.decode(in, cache.spare);  // a failure leaves the cache as it was
    cache.bytes.swap(cache.spare);
    // Set only after the swap, so the number and the bytes in the cache belong together even when
    // decoding throws.
    cache.grain = grain;
  }
  std::memcpy(out.data(), cache.bytes.data() + within, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

}  // namespace zelto
