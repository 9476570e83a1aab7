#include "scan/discovered.hpp"

#include <algorithm>

#include "scan/known_files.hpp"
#include "scan/whole_check.hpp"

namespace zelto {
namespace {

// A listed file read through the geometry: High when its format walks to its
// end where the file ends (a JPEG decoding whole), Low when its format is
// recognised and does not, or ends elsewhere (or its bytes cannot be read
// through the geometry), Medium when nothing could be checked.
Confidence geometry_check(const ByteSource& source, const Found& file) {
  switch (whole_file_check(source, file)) {
    case WholeCheck::Whole: return Confidence::High;
    case WholeCheck::Broken:
    case WholeCheck::Shorter:
    case WholeCheck::Unreadable: return Confidence::Low;
    case WholeCheck::Unchecked: return Confidence::Medium;
  }
  return Confidence::Medium;
}

}  // namespace

bool DiscoveredGeometrySink::covers(uint64_t offset) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const Gap& g) { return offset >= g.start && offset - g.start < g.len; });
}

void DiscoveredGeometrySink::cap(Found& file) {
  const std::optional<uint64_t> at = first_offset(file);
  if (!(at ? covers(*at) : volume_)) return;
  if (!file.note) file.note = std::string(kDiscoveredNote);
  else if (file.note->find(kDiscoveredNote) == std::string::npos) *file.note += "; " + std::string(kDiscoveredNote);
  const bool carved = file.origin == Origin::Carved;
  // A carved file's "alta" is carving's own check of its bytes; a listed
  // file's comes from its file system, which the geometry may have misread.
  if (file.confidence == Confidence::High && !carved) file.confidence = geometry_check(source_, file);
  // Carving may later find a listed file's start and raise it: by bytes
  // read in a row from there, not the file's own, which are what was
  // checked here.
  if (carved) return;
  std::lock_guard lk(mutex_);
  ceiling_[file.id] = file.confidence;
}

void DiscoveredGeometrySink::add_found(Found file) {
  cap(file);
  inner_.add_found(std::move(file));
}

void DiscoveredGeometrySink::update_found(Found file) {
  // The repair pass replaces a carved file with its rebuilt record: it
  // carries the note anew.
  cap(file);
  inner_.update_found(std::move(file));
}

void DiscoveredGeometrySink::raise_confidence(uint64_t id, Confidence confidence) {
  {
    std::lock_guard lk(mutex_);
    if (auto it = ceiling_.find(id); it != ceiling_.end()) confidence = std::min(confidence, it->second);
  }
  inner_.raise_confidence(id, confidence);
}

}  // namespace zelto
