#include "scan/discovered.hpp"

#include <algorithm>

#include "jpegscan/whole_decode.hpp"
#include "limits.hpp"
#include "recover/read_found.hpp"
#include "scan/known_files.hpp"
#include "signatures/probe.hpp"

namespace zelto {
namespace {

// What a listed file's own bytes say of it, read whole: High when its format
// walks to its end where the file ends (a JPEG decoding whole), Low when its
// format is recognised and does not, Medium when nothing could be checked.
Confidence whole_file_check(const ByteSource& source, const Found& file) {
  if (file.size == 0 || file.size > limits::kDiscoveredCheckBytes) return Confidence::Medium;
  Bytes bytes(static_cast<size_t>(file.size));
  try {
    const FoundFileSource view(source, file);
    if (read_full(view, 0, bytes) < bytes.size()) return Confidence::Low;
  } catch (const CoreError&) {
    return Confidence::Low;
  }
  const MemorySource whole(std::move(bytes));
  const ByteSpan all = whole.bytes();
  const CarveAnswer hit = probe_signature(whole, 0, all.first(std::min(all.size(), kProbeHeaderBytes)), file.size);
  if (!hit) return Confidence::Medium;
  if (hit->size != file.size || hit->confidence == Confidence::Low) return Confidence::Low;
  if (hit->confidence != Confidence::High) return Confidence::Medium;
  if (hit->ext == "jpg") {
    switch (jpeg_whole_decode(all)) {
      case WholeDecode::Whole: return Confidence::High;
      case WholeDecode::Broken: return Confidence::Low;
      case WholeDecode::Unchecked: return Confidence::Medium;
    }
  }
  return Confidence::High;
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
  if (file.confidence == Confidence::High && !carved) file.confidence = whole_file_check(source_, file);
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
