// The content checks discovery proves geometries with, on volumes as the
// file systems' own tools and drivers wrote them (make_array_fs.sh): every
// structure examined reads right and most of them name their place, every
// live file read whole checks. The same volumes cut short, and with bytes
// scribbled over every 64 KiB, are read without fault, and never more is
// counted right than was examined.
#include <gtest/gtest.h>

#include <cstring>

#include "open/open.hpp"
#include "raid_detect/content.hpp"
#include "support/array_volumes.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

// Reads `inner` with the first 512 bytes of every 64 KiB overwritten.
class Scribbled final : public ByteSource {
 public:
  explicit Scribbled(SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_->read_at(offset, out);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = offset + i;
      if (at % (64 * 1024) < 512) out[i] = static_cast<uint8_t>(at * 2654435761u >> 13);
    }
    return n;
  }

 private:
  SourcePtr inner_;
};

struct Checked {
  ContentTally structures;
  FileChecks files;
  std::vector<TracedRead> reads;
};

Checked check(const SourcePtr& volume, uint64_t start, FsKind kind) {
  const auto traced = std::make_shared<const TraceSource>(volume);
  Checked c;
  if (auto t = content_check(traced, start, kind, traced.get())) c.structures = *t;
  if (auto f = file_content_check(traced, start, kind)) c.files = std::move(*f);
  c.reads = traced->reads();
  EXPECT_LE(c.structures.proofs, c.structures.matched);
  EXPECT_LE(c.structures.matched, c.structures.examined);
  EXPECT_LE(c.files.tally.matched, c.files.tally.examined);
  for (const TracedRead& r : c.reads) EXPECT_TRUE(r.offset <= volume->size() && r.length <= volume->size() - r.offset);
  return c;
}

TEST(ContentChecks, VolumesAsWrittenAndDamaged) {
  const struct {
    const char* kind;
    FsKind fs;
    uint64_t start;
  } cases[] = {{"ext4-gpt", FsKind::Ext, 1 << 20}, {"ntfs", FsKind::Ntfs, 0}, {"xfs", FsKind::Xfs, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    if (std::string(c.kind) != "ext4-gpt" && !test::loop_mount_unavailable().empty()) continue;
    const SourcePtr image = open_source(test::array_fs_volume(c.kind).string());
    const Checked whole = check(image, c.start, c.fs);
    EXPECT_GE(whole.structures.examined, 10u);
    EXPECT_EQ(whole.structures.matched, whole.structures.examined);
    EXPECT_GE(whole.structures.proofs, 10u);
    // Seven photos and three texts are left: the photos check whole by
    // their format, the texts stay text.
    size_t proving = 0;
    for (const JudgedFile& f : whole.files.files) {
      EXPECT_TRUE(f.ok);
      proving += f.proves;
    }
    EXPECT_EQ(whole.files.files.size(), 10u);
    EXPECT_EQ(proving, 7u);
    for (const uint64_t cut : {uint64_t{0}, c.start + 1024, c.start + 300 * 1024, image->size() / 3}) {
      SCOPED_TRACE(cut);
      check(std::make_shared<SliceSource>(image, 0, cut), c.start, c.fs);
    }
    const Checked damaged = check(std::make_shared<Scribbled>(image), c.start, c.fs);
    EXPECT_LT(damaged.structures.matched + damaged.files.tally.matched,
              whole.structures.matched + whole.files.tally.matched);
  }
}

}  // namespace
}  // namespace zelto
