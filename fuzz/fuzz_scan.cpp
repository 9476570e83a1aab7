// Arbitrary bytes as a whole disk, scanned from its partition map to the end
// of carving. The first byte picks quick or deep (bit 0), whether allocated
// space is carved too (bit 1), whether the disk is failing (bit 2: every
// sector whose first byte is 0xEE cannot be read, so carving reads around
// them), whether the bytes are followed by zeros up to 3 MiB (bit 3: the
// disk then has a gap, where a deep scan's search for lost volumes goes along
// carving), and after how many stop checks the scan is paused once and
// resumed from its checkpoint (bits 4-7; 0: never). Nothing may crash or
// hang; a failing disk that still answers never pauses the scan; ids stay
// unique across the pause, and every found file with stored runs lies on the
// disk. A deep scan of a sound disk, unpaused, finds what the scan finds when
// the search for lost volumes is made over the whole disk first.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "partition/layout.hpp"
#include "scan/driver.hpp"
#include "types/found.hpp"
#include "fuzz_support.hpp"

namespace fuzz_scan_local {

using zelto::fuzz::check;

class Sink final : public zelto::JobSink {
 public:
  void add_found(zelto::Found f) override { found.push_back(std::move(f)); }
  void raise_confidence(uint64_t, zelto::Confidence) override {}
  void update_found(zelto::Found) override {}
  void set_progress(std::string_view, uint64_t done, uint64_t total) override { check(done <= total || total == 0); }
  void add_warning(std::string_view) override {}
  void set_layout(const zelto::DiskLayout& l) override { layout = l; }
  std::vector<zelto::Found> found;
  zelto::DiskLayout layout;
};

// The files as found, but for their ids and carved names (which count ids).
std::multiset<std::string> by_content(std::vector<zelto::Found> files) {
  std::multiset<std::string> out;
  for (zelto::Found& f : files) {
    f.id = 0;
    if (f.origin == zelto::Origin::Carved) f.name.clear();
    std::string text;
    zelto::encode_compact(f, text);
    out.insert(std::move(text));
  }
  return out;
}

// A disk whose sectors starting with 0xEE fail to read.
class Failing final : public zelto::ByteSource {
 public:
  explicit Failing(zelto::Bytes data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= data_.size() || out.empty()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), data_.size() - offset));
    for (uint64_t s = offset / 512 * 512; s < offset + n; s += 512)
      if (data_[s] == 0xEE) throw zelto::CoreError::os(EIO);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

 private:
  zelto::Bytes data_;
};

ZELTO_FUZZ_TARGET(fuzz_scan) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  zelto::Bytes disk(data + 1, data + size);
  if (flags & 8) disk.resize(std::max<size_t>(disk.size(), 3u << 20));
  zelto::SourcePtr src;
  if (flags & 4) src = std::make_shared<Failing>(std::move(disk));
  else src = std::make_shared<zelto::MemorySource>(std::move(disk));
  zelto::ScanOptions options;
  options.mode = (flags & 1) ? zelto::ScanMode::Quick : zelto::ScanMode::Deep;
  options.include_allocated = (flags & 2) != 0;
  const int pause_after = flags >> 4;

  Sink sink;
  int asked = 0;
  auto out = zelto::run_scan(src, options, std::nullopt, {}, [&] { return pause_after && ++asked == pause_after; }, sink);
  if (out) out = zelto::run_scan(src, options, out, sink.found, [] { return false; }, sink);
  check(!out);

  if (options.mode == zelto::ScanMode::Deep && !(flags & 4) && pause_after == 0) {
    zelto::Checkpoint searched;
    searched.layout = zelto::read_disk_layout(*src, true);
    Sink two_pass;
    check(!zelto::run_scan(src, options, searched, {}, [] { return false; }, two_pass));
    check(sink.layout == *searched.layout);
    check(by_content(sink.found) == by_content(two_pass.found));
  }

  std::set<uint64_t> ids;
  for (const zelto::Found& f : sink.found) {
    check(ids.insert(f.id).second);
    if (const auto* x = std::get_if<zelto::DataLoc::Extents>(&f.data.v))
      for (const zelto::Extent& e : x->extents)
        if (f.origin == zelto::Origin::Carved) check(e.offset < src->size() && e.len <= f.size);
  }
  return 0;
}

}  // namespace fuzz_scan_local
