// Files read through a discovered RAID geometry: each carries the note, and
// a file a file system lists keeps "alta" only when its own bytes check
// whole (a photo by cjpeg decoding whole); carving's own "alta" stands.
#include "scan/discovered.hpp"

#include <gtest/gtest.h>

#include "support/jpeg_photos.hpp"
#include "support/recording_sink.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

constexpr uint64_t kAt = 1 << 20;  // the discovered range: [1 MiB, 2 MiB)

Found file_at(uint64_t id, uint64_t offset, uint64_t size, Origin origin, Confidence confidence) {
  Found f;
  f.id = id;
  f.name = "f" + std::to_string(id) + ".jpg";
  f.ext = "jpg";
  f.size = size;
  f.origin = origin;
  f.confidence = confidence;
  f.data = DataLoc{DataLoc::Extents{{Extent{offset, size, false}}}};
  return f;
}

TEST(DiscoveredGeometrySink, CapsWhatTheGeometryMayHaveMisread) {
  const test::TempDir tmp;
  const Bytes photo = test::cjpeg_photo(tmp.path(), 320, 240, 7, "-quality 90");
  Bytes disk(3 << 20, 0);
  std::copy(photo.begin(), photo.end(), disk.begin() + kAt);
  // The same photo with its middle from another place: its markers walk to
  // its end, its scan does not decode.
  Bytes broken = photo;
  std::fill(broken.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2),
            broken.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2 + 4096), uint8_t{0x5A});
  std::copy(broken.begin(), broken.end(), disk.begin() + kAt + 512 * 1024);
  std::copy(photo.begin(), photo.end(), disk.begin() + 2 * kAt + 4096);  // outside the range
  const MemorySource source(disk);

  test::RecordingSink inner;
  DiscoveredGeometrySink sink(inner, source, {{kAt, kAt}});
  sink.add_found(file_at(1, kAt, photo.size(), Origin::Fat, Confidence::High));
  sink.add_found(file_at(2, kAt + 512 * 1024, broken.size(), Origin::Fat, Confidence::High));
  sink.add_found(file_at(3, kAt, photo.size(), Origin::Carved, Confidence::High));
  sink.add_found(file_at(4, 2 * kAt + 4096, photo.size(), Origin::Fat, Confidence::High));
  Found text = file_at(5, kAt + 900 * 1024, 5000, Origin::Fat, Confidence::High);
  text.name = "nota.txt";
  text.ext = "txt";
  sink.add_found(text);
  // A file without an offset of its own (resident data) from a volume in
  // the range.
  Found resident = file_at(6, 0, 3, Origin::Ntfs, Confidence::Medium);
  resident.data = DataLoc{DataLoc::Resident{{1, 2, 3}}};
  sink.set_volume(true);
  sink.add_found(resident);
  sink.set_volume(false);

  ASSERT_EQ(inner.found.size(), 6u);
  const std::string note(kDiscoveredNote);
  const struct {
    Confidence confidence;
    bool noted;
  } want[] = {
      {Confidence::High, true},    // decodes whole
      {Confidence::Low, true},     // its format does not check
      {Confidence::High, true},    // carving's own check
      {Confidence::High, false},   // outside the range
      {Confidence::Medium, true},  // nothing to check text by
      {Confidence::Medium, true},
  };
  for (size_t i = 0; i < inner.found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inner.found[i].confidence, want[i].confidence);
    EXPECT_EQ(inner.found[i].note == note, want[i].noted);
  }
  // Carving finding a capped file's start does not lift it past its cap.
  sink.raise_confidence(2, Confidence::High);
  sink.raise_confidence(5, Confidence::High);
  sink.raise_confidence(4, Confidence::High);
  EXPECT_EQ(inner.raised, (std::vector<std::string>{"2 low", "5 medium", "4 high"}));
  // A record replaced later keeps one note.
  Found again = inner.found[2];
  sink.update_found(again);
  ASSERT_EQ(inner.updated.size(), 1u);
  EXPECT_EQ(inner.updated[0].note, note);
}

}  // namespace
}  // namespace zelto
