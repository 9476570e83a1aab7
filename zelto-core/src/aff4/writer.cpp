/*
 * Images a byte source into a new AFF4 volume, a ZIP archive of Snappy chunks grouped in bevies,
 * and hashes the data in the same pass. Blocks of source data travel through a small ring of
 * reused slots: they are read, their chunks compressed in parallel, then written in order and
 * hashed. The archive takes one member at a time, so each bevy is closed before its index is
 * written, and the metadata comes last because it states the digests and the size reached. A
 * failure before the volume is complete deletes it; a requested stop leaves a shorter but complete
 * one.
 */
#include "aff4/writer.hpp"

#include <fcntl.h>
#include <minizip/zip.h>
#include <snappy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "aff4/turtle.hpp"
#include "aff4/zip_io.hpp"
#include "config/user_files.hpp"
#include "hash/multi_hasher.hpp"
#include "limits.hpp"
#include "source/block_pass.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace {

// Used both to cut the bevies and as the chunksInSegment value in the metadata; the two must agree
// for a reader to find a chunk.
constexpr uint64_t kChunksPerBevy = 2048;
constexpr uint64_t kPiece = 512;
constexpr uint64_t kBlockBytes = 1 << 20;
constexpr size_t kSlots = 8;            // blocks held at once, when they are small
constexpr uint64_t kRingBytes = 8 << 20;  // bytes of source held at once, but 2 blocks at least
constexpr unsigned kMostHelpers = 7;   // threads compressing and hashing beside the caller

// One block of the ring: its chunks back to back, and each one's Snappy form.
struct Block {
  // Slots are reused, so packed may be larger than the present block needs; the length of size,
  // set by the fill step, is what tells how many chunks the block has.
  Bytes data;
  Bytes packed;               // chunk j's Snappy form at j * its greatest length
  std::vector<size_t> size;   // per chunk: the length of its Snappy form
};

// The ZIP archive being written; abandoned (closed as it is) when a run
// fails, before its file is deleted.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : out_{fd, 0} {
    funcs_ = aff4_zip::output_functions(out_);
    zf_ = zipOpen2_64("aff4", APPEND_STATUS_CREATE, nullptr, &funcs_);
    if (!zf_) fail(ZIP_ERRNO);
  }
  // Reached with an open handle only when a run is unwinding, so the result of the close is
  // ignored; after finish there is nothing left to close.
  ~ZipWriter() {
    if (zf_) zipClose(zf_, nullptr);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Method 0 stores the bytes as they are, since chunks are already compressed. zip64 has to be
  // decided here, before the size is known, because it changes the local header written ahead of
  // the data.
  void open(const std::string& name, bool zip64) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;  // the ZIP default time, 1980-01-01 00:00:00
    info.tmz_date.tm_mday = 1;
    check(zipOpenNewFileInZip64(zf_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, zip64 ? 1 : 0));
  }
  void write(ByteSpan bytes) {
    while (!bytes.empty()) {
      // minizip takes the length as an unsigned int, so larger spans go in pieces of at most 1
      // GiB.
      auto n = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30));
      check(zipWriteInFileInZip(zf_, bytes.data(), n));
      bytes = bytes.subspan(n);
    }
  }
  void write(std::string_view text) { write(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }
  void close_member() { check(zipCloseFileInZip(zf_)); }
  void member(const std::string& name, std::string_view text) {
    open(name, false);
    write(text);
    close_member();
  }
  void finish() {
    // The handle is given up before the check, so that a failed close which throws is not followed
    // by a second close in the destructor.
    zipFile zf = zf_;
    zf_ = nullptr;
    check(zipClose(zf, nullptr));
  }

 private:
  [[noreturn]] void fail(int code) {
    // The system error says why the write failed, so it goes ahead of minizip's general code.
    if (out_.os_error != 0) throw CoreError::os(out_.os_error);
    throw aff4_zip_error(code);
  }
  void check(int code) {
    if (code != ZIP_OK || out_.os_error != 0) fail(code);
  }
  aff4_zip::Output out_;
  zlib_filefunc64_def funcs_{};
  zipFile zf_ = nullptr;
};

// Fills buf with exactly buf.size() bytes at offset; false when a read fails
// or the source ends first.
bool read_whole(const ByteSource& src, uint64_t offset, std::span<uint8_t> buf) {
  // A read may be short, so it is repeated from where it stopped. On false, buf may already hold
  // part of the data, which is why the callers read again or clear it.
  size_t got = 0;
  try {
    while (got < buf.size()) {
      size_t n = src.read_at(offset + got, buf.subspan(got));
      if (n == 0) return false;
      got += n;
    }
  } catch (const CoreError&) {
    return false;
  }
  return true;
}

// One chunk read again in 512-byte pieces: a piece that cannot be read whole
// becomes zeros and an unreadable range.
void read_in_pieces(const ByteSource& src, uint64_t position, std::span<uint8_t> chunk, ByteRanges& bad) {
  for (uint64_t at = 0; at < chunk.size(); at += kPiece) {
    auto piece = chunk.subspan(at, std::min<uint64_t>(kPiece, chunk.size() - at));
    if (read_whole(src, position + at, piece)) continue;
    std::memset(piece.data(), 0, piece.size());
    const uint64_t start = position + at;
    // Neighbouring bad pieces join into one range, also across chunks, as long as calls come in
    // rising order. In a chunk at 32768, unreadable pieces 2 and 3 give the single range 33792,
    // length 1024.
    if (!bad.empty() && bad.back().first + bad.back().second == start)
      bad.back().second += piece.size();
    else
      bad.emplace_back(start, piece.size());
  }
}

void put_le(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string bevy_name(const std::string& base, uint64_t bevy) {
  char digits[24];
  // Eight digits is the least width, not a limit: bevy 1 is 00000001, and a number above 99999999
  // simply takes more.
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(bevy));
  return base + "/" + digits;
}

struct Metadata {
  std::string volume, stream, image, notes_uuid;
  uint64_t chunk_size = 0, size = 0;
  HashDigests digests;
  std::string time, case_number, evidence_number, examiner, notes, file_name;
};

// Fields go between quotes or brackets exactly as given, so free text must have passed through
// turtle_escape beforehand; a bare quote would end its literal early.
std::string metadata_text(const Metadata& m) {
  const std::string size = std::to_string(m.size);
  // A partial last sector counts as a whole one: 1000 bytes give 2 sectors.
  const std::string sectors = std::to_string(m.size / 512 + (m.size % 512 != 0 ? 1 : 0));
  std::string t;
  t.reserve(4096);
  t += "@prefix aff4:  <" + std::string(kAff4Ns) + "> .\n";
  t += "@prefix xsd:   <" + std::string(kXsdNs) + "> .\n";
  t += "@prefix rdf:   <" + std::string(kRdfNs) + "> .\n";
  t += "\n";
  t += "<" + m.stream + ">\n";
  t += "        a                      aff4:ImageStream ;\n";
  t += "        aff4:chunkSize         \"" + std::to_string(m.chunk_size) + "\"^^xsd:int ;\n";
  t += "        aff4:chunksInSegment   \"" + std::to_string(kChunksPerBevy) + "\"^^xsd:int ;\n";
  t += "        aff4:compressionMethod <" + std::string(kAff4SnappyIri) + "> ;\n";
  t += "        aff4:hash              \"" + m.digests.sha1 + "\"^^aff4:SHA1 , \"" + m.digests.md5 + "\"^^aff4:MD5 ;\n";
  t += "        aff4:size              \"" + size + "\"^^xsd:long ;\n";
  t += "        aff4:stored            <" + m.volume + "> ;\n";
  t += "        aff4:target            <" + m.image + "> ;\n";
  t += "        aff4:version           \"1\"^^xsd:int .\n";
  t += "\n";
  t += "<" + m.image + ">\n";
  t += "        a                aff4:ContiguousImage , aff4:DiskImage , aff4:Image ;\n";
  t += "        aff4:blockSize   \"512\"^^xsd:int ;\n";
  t += "        aff4:dataStream  <" + m.stream + "> ;\n";
  t += "        aff4:sectorCount \"" + sectors + "\"^^xsd:long ;\n";
  t += "        aff4:size        \"" + size + "\"^^xsd:long ;\n";
  t += "        aff4:stored      <" + m.volume + "> .\n";
  t += "\n";
  t += "<aff4://" + m.notes_uuid + ">\n";
  t += "        a                    aff4:CaseNotes ;\n";
  t += "        aff4:caseNumber      \"" + m.case_number + "\" ;\n";
  t += "        aff4:evidenceNumber  \"" + m.evidence_number + "\" ;\n";
  t += "        aff4:examiner        \"" + m.examiner + "\" ;\n";
  t += "        aff4:notes           \"" + m.notes + "\" ;\n";
  t += "        aff4:stored          <" + m.volume + "> ;\n";
  t += "        aff4:target          <" + m.image + "> ;\n";
  t += "        aff4:timestamp       \"" + m.time + "\"^^xsd:dateTime .\n";
  t += "\n";
  t += "<" + m.volume + ">\n";
  t += "        a                  aff4:ZipVolume ;\n";
  t += "        aff4:contains      <" + m.stream + "> , <" + m.image + "> ;\n";
  t += "        aff4:creationTime  \"" + m.time + "\"^^xsd:dateTime ;\n";
  t += "        aff4:interface     aff4:Volume ;\n";
  t += "        aff4:stored        \"" + m.file_name + "\" .\n";
  return t;
}

}  // namespace

std::string random_urn(const char* random_device) {
  uint8_t b[16] = {};
  int fd = ::open(random_device, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = ::read(fd, b + got, sizeof b - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // All zeros means that the device could not be opened or gave nothing of use. The clock in
  // nanoseconds then fills the bytes, with the process id mixed in so that two processes at the
  // same instant differ.
  if (std::all_of(std::begin(b), std::end(b), [](uint8_t x) { return x == 0; })) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned __int128 t = 1;
    if (ts.tv_sec >= 0)
      t = static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(ts.tv_nsec);
    const uint64_t low = static_cast<uint64_t>(t);
    const uint64_t high = static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(::getpid());
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(low >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(high >> (8 * i));
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(ByteSpan(b, sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string aff4_time_text(int64_t seconds) {
  // Times before 1970 are written as 1970-01-01T00:00:00.000Z.
  time_t s = static_cast<time_t>(std::max<int64_t>(seconds, 0));
  tm u{};
  gmtime_r(&s, &u);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                u.tm_hour, u.tm_min, u.tm_sec);
  return text;
}

std::string aff4_time_text() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return aff4_time_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

ImageResult write_aff4_image(const SourcePtr& source, const std::filesystem::path& destination,
                             const Aff4Options& options, const std::function<bool()>& stop,
                             const std::function<void(uint64_t done, uint64_t total)>& progress) {
  const uint64_t cs = options.chunk_size;
  if (cs == 0 || cs > limits::kMaxAff4ChunkSize)
    throw CoreError::message("AFF4: tamanho de bloco inválido (" + std::to_string(cs) + ")");
  UniqueFd fd;
  try {
    // Done outside the try block below, so a failure to create the file does not lead to the
    // removal of whatever stands at the destination.
    fd = create_new_file_for_user(destination);
  } catch (const CoreError& e) {
    throw CoreError::message(create_new_failure_text(destination, e));
  }
  const uint64_t total = source->size();
  Metadata meta;
  meta.volume = "aff4://" + random_urn();
  meta.stream = "aff4://" + random_urn();
  meta.image = "aff4://" + random_urn();
  meta.chunk_size = cs;

  ImageResult result;
  try {
    // Local to the try block, so that on an exception its destructor closes the archive while fd
    // is still open; only then does the handler reset fd and delete the file.
    ZipWriter zip(fd.get());
    zip.member("container.description", meta.volume);
    zip.member("version.txt", std::string("major=1\nminor=2\ntool=Zelto ") + ZELTO_VERSION + "\n");

    MultiHasher hasher;
    const std::string base = urn_to_member_name(meta.stream);
    const uint64_t chunks = total / cs + (total % cs != 0);
    // At least one chunk per block: 32 KiB chunks go 32 to a block, 4 MiB chunks one.
    const uint64_t per_block = std::max<uint64_t>(1, kBlockBytes / cs);
    const size_t blocks = static_cast<size_t>(chunks / per_block + (chunks % per_block != 0));
    const size_t room = snappy::MaxCompressedLength(static_cast<size_t>(cs));
    // Judged by the greatest size 2048 Snappy chunks can reach. Chunks of 32 KiB give 78358528
    // bytes and need no ZIP64; chunks of 2 MiB give 5010860032, past the 32-bit limit.
    const bool zip64 = kChunksPerBevy * (cs + cs / 6 + 32) >= 0xFFFFFFFFull;
    // The smallest of three bounds: 32 KiB chunks allow 8 slots and 4 MiB chunks 2, while a source
    // of three blocks needs only 3. An empty source still gets one slot, so the ring is never
    // empty.
    std::vector<Block> ring(std::min<size_t>(
        {kSlots, static_cast<size_t>(std::max<uint64_t>(2, kRingBytes / (per_block * cs))), std::max<size_t>(blocks, 1)}));
    auto chunk_of = [&](const Block& b, uint64_t j) {
      return std::span<const uint8_t>(b.data).subspan(j * cs, std::min<uint64_t>(cs, b.data.size() - j * cs));
    };
    Bytes index;
    index.reserve(kChunksPerBevy * 12);
    // position counts source bytes written, bevy_offset the stored bytes of the open bevy, and
    // in_bevy its chunks.
    uint64_t position = 0, bevy = 0, bevy_offset = 0, in_bevy = 0;
    bool bevy_open = false;
    auto close_bevy = [&] {
      zip.close_member();
      zip.open(bevy_name(base, bevy) + ".index", false);
      zip.write(index);
      zip.close_member();
      bevy_open = false;
      ++bevy;
    };
    size_t written_in_stopped = 0;  // bytes of the block a stop came in
    // The source is read a few blocks ahead, in order (so its bad ranges come
    // in order); the chunks are compressed on every free thread; this thread
    // writes them in order. The digests follow the writing, each on a chain
    // of its own, so that a stop leaves them holding exactly what was written.
    BlockPass pass;
    pass.blocks = blocks;
    pass.slots = ring.size();
    pass.most_helpers = kMostHelpers;
    pass.fill = [&](size_t i, size_t slot) {
      Block& b = ring[slot];
      const uint64_t at = uint64_t{i} * per_block * cs;
      b.data.resize(static_cast<size_t>(std::min<uint64_t>(per_block * cs, total - at)));
      // Rounded up for the short last block: 100000 bytes in 32768-byte chunks make 4, the last of
      // 1696 bytes.
      const size_t count = static_cast<size_t>((b.data.size() + cs - 1) / cs);
      if (b.packed.size() < count * room) b.packed.resize(count * room);
      b.size.assign(count, 0);
      // One large read in the normal case; after a failure each chunk is
      // read again by itself, in pieces where it fails.
      if (read_whole(*source, at, b.data)) return;
      for (size_t j = 0; j < count; ++j) {
        const uint64_t off = j * cs;
        const auto chunk = std::span<uint8_t>(b.data).subspan(off, std::min<uint64_t>(cs, b.data.size() - off));
        if (!read_whole(*source, at + off, chunk)) read_in_pieces(*source, at + off, chunk, result.bad_ranges);
      }
    };
    for (size_t k = 0; k < MultiHasher::kDigests; ++k) {
      pass.chains.push_back([&, k](size_t, size_t slot) { hasher.update_digest(k, ring[slot].data); });
      pass.after_take.push_back(true);
    }
    pass.pieces_per_block = static_cast<size_t>(per_block);
    pass.piece = [&](size_t, size_t slot, size_t j, unsigned) {
      Block& b = ring[slot];
      // The pass counts pieces for a full block, but the last block may have fewer chunks.
      if (j >= b.size.size()) return;
      const auto chunk = chunk_of(b, j);
      size_t n = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(chunk.data()), chunk.size(),
                          reinterpret_cast<char*>(b.packed.data() + j * room), &n);
      b.size[j] = n;
    };
    pass.take = [&](size_t, size_t slot) {
      const Block& b = ring[slot];
      for (size_t j = 0; j < b.size.size(); ++j) {
        // Opened only when a chunk is waiting, so a source that ends exactly on a bevy boundary
        // gets no empty bevy after it, and an empty source gets none at all.
        if (!bevy_open) {
          zip.open(bevy_name(base, bevy), zip64);
          bevy_open = true;
          index.clear();
          bevy_offset = in_bevy = 0;
        }
        if (stop && stop()) {
          result.cancelled = true;
          // Only the last chunk of the source can be short, so the j chunks before this one are
          // all full.
          written_in_stopped = static_cast<size_t>(j * cs);
          return false;
        }
        const auto chunk = chunk_of(b, j);
        const uint64_t n = chunk.size();
        // A full chunk that Snappy does not shrink is stored raw. Its stored length is then
        // exactly cs, while a compressed full chunk is always shorter, so the length tells them
        // apart. A short last chunk stays in Snappy form even if that is longer.
        ByteSpan stored = (n == cs && b.size[j] >= n) ? chunk : ByteSpan(b.packed.data() + j * room, b.size[j]);
        zip.write(stored);
        // Each index entry is 12 bytes, offset in the bevy and then stored length. After a first
        // chunk stored in 20000 bytes, the second entry starts with 20000, so the offset must be
        // advanced only afterwards.
        put_le(index, bevy_offset, 8);
        put_le(index, stored.size(), 4);
        bevy_offset += stored.size();
        position += n;
        if (progress) progress(position, total);
        if (++in_bevy == kChunksPerBevy || position >= total) close_bevy();
      }
      return true;
    };
    run_block_pass(pass);
    // Relies on block i sitting in slot i modulo the ring size. With 32 chunks of 32 KiB per
    // block, a stop after 70 chunks falls in block 2 with 6 chunks written, and just those 6 are
    // added to the digests.
    if (result.cancelled) {
      // The chunks of the stopped block written before the stop: the chains
      // saw only the blocks before it.
      const size_t slot = static_cast<size_t>(position / cs / per_block) % ring.size();
      for (size_t k = 0; k < MultiHasher::kDigests; ++k)
        hasher.update_digest(k, std::span(ring[slot].data.data(), written_in_stopped));
      // The unfinished bevy still gets its index, without which its chunks could not be located.
      if (bevy_open) close_bevy();
      // Blocks read ahead of the stop are not in the volume, nor are their
      // unreadable sectors.
      ByteRanges kept;
      // A range that crosses the stop is cut there: with position 1048576, a range of 1024 bytes
      // from 1048064 keeps 512.
      for (const auto& [start, length] : result.bad_ranges)
        if (start < position) kept.emplace_back(start, std::min(length, position - start));
      result.bad_ranges = std::move(kept);
    }

    meta.digests = multi_hash_finish(std::move(hasher));
    meta.time = aff4_time_text();
    meta.notes_uuid = random_urn();
    // The stated sizes are the bytes imaged: a stopped run's volume then
    // holds exactly what its metadata and digests describe.
    meta.size = position;
    meta.case_number = turtle_escape(options.case_number);
    meta.evidence_number = turtle_escape(options.evidence_number);
    meta.examiner = turtle_escape(options.examiner);
    meta.notes = turtle_escape(options.notes);
    meta.file_name = turtle_escape(utf8_lossy(destination.filename().string()));
    zip.member("information.turtle", metadata_text(meta));
    zip.finish();
    result.bytes = position;
  } catch (...) {
    // No volume without its central directory is left behind, whatever
    // ended the run (a callback's own exception included).
    fd.reset();
    std::error_code ignored;
    // The error code overload does not throw, so the exception passed on is the one that ended the
    // run.
    std::filesystem::remove(destination, ignored);
    throw;
  }
  // Closing can report a write error that came late, so the volume counts as written only after
  // it. release keeps UniqueFd from closing the descriptor again, and errno is saved because the
  // removal may change it.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    int e = errno;
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    throw CoreError::os(e);
  }
  result.md5 = meta.digests.md5;
  result.sha1 = meta.digests.sha1;
  result.sha256 = meta.digests.sha256;
  std::filesystem::path map_path = destination;
  // disk.aff4 gets disk.map.json beside it. The volume is already complete here, so a failure to
  // write this file is thrown but leaves the volume in place.
  map_path.replace_extension("map.json");
  write_file_for_user(map_path, image_result_to_json(result));
  return result;
}

}  // namespace zelto
