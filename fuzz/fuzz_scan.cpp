// Arbitrary bytes as a whole disk, scanned from its partition map to the end
// of carving. The first byte picks quick or deep (bit 0), whether allocated
// space is carved too (bit 1), whether the disk is failing (bit 2: every
// sector whose first byte is 0xEE cannot be read, so carving reads around
// them), and after how many stop checks the scan is paused once and resumed
// from its checkpoint (bits 4-7; 0: never). Nothing may crash or hang; a
// failing disk that still answers never pauses the scan; ids stay unique
// across the pause, and every found file with stored runs lies on the disk.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <variant>

#include "scan/driver.hpp"
#include "fuzz_support.hpp"

namespace {

using zelto::fuzz::check;

class Sink final : public zelto::JobSink {
 public:
  void add_found(zelto::Found f) override { found.push_back(std::move(f)); }
  void raise_confidence(uint64_t, zelto::Confidence) override {}
  void update_found(zelto::Found) override {}
  void set_progress(std::string_view, uint64_t done, uint64_t total) override { check(done <= total || total == 0); }
  void add_warning(std::string_view) override {}
  void set_layout(const zelto::DiskLayout&) override {}
  std::vector<zelto::Found> found;
};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  zelto::Bytes disk(data + 1, data + size);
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

  std::set<uint64_t> ids;
  for (const zelto::Found& f : sink.found) {
    check(ids.insert(f.id).second);
    if (const auto* x = std::get_if<zelto::DataLoc::Extents>(&f.data.v))
      for (const zelto::Extent& e : x->extents)
        if (f.origin == zelto::Origin::Carved) check(e.offset < src->size() && e.len <= f.size);
  }
  return 0;
}
