/*
 * Runs an image job in one of three formats: the destination is first turned into the name the
 * format's writer expects, then the job goes to that writer. E01 and AFF4 are handed on with their
 * settings copied over, while the raw copy is done here as a block pass. In that pass a fill reads
 * a block into a ring slot, the take writes it, and the digest chains then hash the same slot.
 */
#include "ewf/image_job.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "aff4/writer.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "ewf/e01_writer.hpp"
#include "hash/multi_hasher.hpp"
#include "source/block_pass.hpp"

namespace zelto {

namespace {

constexpr uint64_t kRawBlock = 1u << 20;
constexpr size_t kRawSlots = 16;  // blocks held at once

// `want` has to be in lower case, since only the path's side is folded; the four-iterator equal
// also rejects a different length.
bool ext_is(const std::string& path, std::string_view want) {
  auto ext = file_extension(path);
  return ext && std::equal(ext->begin(), ext->end(), want.begin(), want.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

ImageResult write_raw_image(const SourcePtr& source, const std::string& destination, const ImageStop& stop,
                            const ImageProgress& progress) {
  UniqueFd fd;
  try {
    fd = create_new_file_for_user(destination);
  } catch (const CoreError& e) {
    throw CoreError::message(create_new_failure_text(destination, e));
  }
  const uint64_t total = source->size();
  MultiHasher hasher;
  ImageResult result;
  // A partial last block counts as one: 3.5 MiB makes 4 blocks, the last of 512 KiB.
  const size_t blocks = static_cast<size_t>(total / kRawBlock + (total % kRawBlock ? 1 : 0));
  // An empty source still gets one slot, so the ring is not empty.
  std::vector<Bytes> ring(std::min<size_t>(kRawSlots, std::max<size_t>(blocks, 1)));
  uint64_t pos = 0;
  // Reads run ahead of the writing into a ring of blocks, in order, so their
  // bad ranges come in order. The digests follow the writing, each on a chain
  // of its own: a stop leaves them holding exactly the bytes written.
  BlockPass pass;
  pass.blocks = blocks;
  pass.slots = ring.size();
  pass.most_helpers = 3;
  pass.fill = [&](size_t i, size_t slot) {
    const uint64_t at = uint64_t{i} * kRawBlock;
    ring[slot].resize(static_cast<size_t>(std::min<uint64_t>(kRawBlock, total - at)));
    read_tolerant(*source, at, ring[slot], result.bad_ranges);
  };
  for (size_t k = 0; k < MultiHasher::kDigests; ++k) {
    // k is captured by value because the chains run after this loop has ended.
    pass.chains.push_back([&, k](size_t, size_t slot) { hasher.update_digest(k, ring[slot]); });
    // One flag per chain, pushed in step with `chains`, so both lists keep the same length and
    // order.
    pass.after_take.push_back(true);
  }
  pass.take = [&](size_t, size_t slot) {
    // The stop is polled before the write, so a refused block adds nothing to the file or to pos.
    if (stop && stop()) {
      result.cancelled = true;
      return false;
    }
    // Blocks land at the descriptor's current position, so the takes have to come in block order.
    write_all(fd.get(), ring[slot]);
    pos += ring[slot].size();
    if (progress) progress(pos, total);
    return true;
  };
  run_block_pass(pass);
  // A block read ahead of a stop is not in the image, nor are its bad ranges.
  if (result.cancelled) clip_bad_ranges(result.bad_ranges, pos);
  // Also done after a stop: a cancelled raw image still gets digests, those of its first pos
  // bytes.
  const HashDigests d = multi_hash_finish(std::move(hasher));
  result.bytes = pos;
  result.md5 = d.md5;
  result.sha1 = d.sha1;
  result.sha256 = d.sha256;
  // release() gives up ownership first, so the destructor does not close the descriptor again.
  if (::close(fd.release()) != 0 && errno != EINTR) throw CoreError::os(errno);
  write_image_map(destination, result);
  return result;
}

std::string image_base_path(const std::string& destination, const ImageFormat& format) {
  if (std::holds_alternative<ImageFormat::E01>(format.v))
    return ext_is(destination, "e01") ? destination.substr(0, destination.size() - 4) : destination;
  if (std::holds_alternative<ImageFormat::Aff4>(format.v))
    return ext_is(destination, "aff4") ? destination : with_extension(destination, "aff4");
  return destination;
}

ImageResult write_aff4_for_job(const SourcePtr& source, const std::string& container, const ImageFormat::Aff4& meta,
                               const ImageStop& stop, const ImageProgress& progress) {
  Aff4Options options;
  options.case_number = meta.case_number;
  options.examiner = meta.examiner;
  options.notes = meta.notes;
  options.evidence_number = meta.evidence_number;
  return write_aff4_image(source, container, options, stop, progress);
}

ImageResult run_image_job(const SourcePtr& source, const std::string& destination, const ImageFormat& format,
                          const ImageStop& stop, const ImageProgress& progress) {
  const std::string base = image_base_path(destination, format);
  if (const auto* e = std::get_if<ImageFormat::E01>(&format.v)) {
    E01Params p;
    p.case_number = e->case_number;
    p.description = e->description;
    p.evidence_number = e->evidence_number;
    p.examiner = e->examiner;
    p.notes = e->notes;
    // Shifting more than 2^44 - 1 MiB would overflow, so such a size becomes the largest value
    // instead. 2048 MiB gives 2147483648 bytes, and 0 stays 0, meaning one file.
    p.segment_size = e->segment_mib > UINT64_MAX / (1u << 20) ? UINT64_MAX : e->segment_mib << 20;
    // 64 sectors of 512 bytes make chunks of 32768 bytes. threads and acquired keep their
    // defaults.
    p.sectors_per_chunk = 64;
    p.bytes_per_sector = 512;
    p.compression = e->compression;
    return write_e01_image(source, base, p, stop, progress);
  }
  if (const auto* a = std::get_if<ImageFormat::Aff4>(&format.v))
    return write_aff4_for_job(source, base, *a, stop, progress);
  return write_raw_image(source, base, stop, progress);
}

}  // namespace zelto
