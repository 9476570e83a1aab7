/*
 * Carries an image job past unreadable parts of its source and gets its output onto disk. A read
 * is tried in one go first; when that fails it is repeated in small pieces, and the failed ones
 * are zeroed and listed. No state is kept between calls, so the caller owns the range list and has
 * to read in ascending order.
 */
#include "ewf/image_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/user_files.hpp"
#include "error/core_error.hpp"

namespace zelto {

namespace {

constexpr uint64_t kPiece = 512;

CoreError whole_buffer_error() { return CoreError::io(IoKind::Other, "failed to write whole buffer"); }

}  // namespace

void add_bad_range(ByteRanges& ranges, uint64_t start, uint64_t length) {
  // Only the last range is compared: 512 bytes at 1024, then 512 at 1536, become 1024 bytes at
  // 1024.
  if (!ranges.empty() && ranges.back().first + ranges.back().second == start) {
    ranges.back().second += length;
    return;
  }
  ranges.emplace_back(start, length);
}

bool read_whole(const ByteSource& src, uint64_t offset, std::span<uint8_t> out) {
  try {
    return read_full(src, offset, out) == out.size();
  } catch (const CoreError&) {
    return false;
  }
}

void clip_bad_ranges(ByteRanges& ranges, uint64_t end) {
  ByteRanges kept;
  // The test on r.first keeps end - r.first from wrapping; with end 1000, 1024 bytes at 512 shrink
  // to 488.
  for (const auto& r : ranges)
    if (r.first < end) kept.emplace_back(r.first, std::min(r.second, end - r.first));
  ranges = std::move(kept);
}

void read_tolerant(const ByteSource& src, uint64_t offset, std::span<uint8_t> out, ByteRanges& bad) {
  if (read_whole(src, offset, out)) return;
  for (size_t at = 0; at < out.size(); at += kPiece) {
    const std::span<uint8_t> piece = out.subspan(at, std::min<size_t>(kPiece, out.size() - at));
    if (read_whole(src, offset + at, piece)) continue;
    // A failed read may have filled part of the piece, so all of it is cleared.
    std::fill(piece.begin(), piece.end(), uint8_t{0});
    add_bad_range(bad, offset + at, piece.size());
  }
}

std::optional<std::string_view> file_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  // "a.tar.gz" gives "gz", ".profile" gives nothing, and "disk." gives an empty extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string with_extension(std::string_view path, std::string_view ext) {
  std::string_view stem = path;
  // The extra 1 drops the dot as well.
  if (auto old = file_extension(path)) stem = path.substr(0, path.size() - old->size() - 1);
  std::string out(stem);
  out += '.';
  out += ext;
  return out;
}

void pwrite_all(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CoreError::os(errno);
    }
    // Without this throw the loop would spin forever, as `bytes` would not shrink.
    if (n == 0) throw whole_buffer_error();
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

std::string image_map_path(std::string_view image_path) { return with_extension(image_path, "map.json"); }

void write_image_map(std::string_view image_path, const ImageResult& result) {
  write_file_for_user(image_map_path(image_path), image_result_to_json(result));
}

}  // namespace zelto
