#include "scan/whole_check.hpp"

#include <algorithm>

#include "error/core_error.hpp"
#include "jpegscan/whole_decode.hpp"
#include "limits.hpp"
#include "recover/read_found.hpp"
#include "signatures/probe.hpp"

namespace zelto {

WholeCheck whole_file_check(const ByteSource& source, const Found& file) {
  if (file.size == 0 || file.size > limits::kDiscoveredCheckBytes) return WholeCheck::Unchecked;
  Bytes bytes(static_cast<size_t>(file.size));
  try {
    const FoundFileSource view(source, file);
    if (read_full(view, 0, bytes) < bytes.size()) return WholeCheck::Unreadable;
  } catch (const CoreError&) {
    return WholeCheck::Unreadable;
  }
  const MemorySource whole(std::move(bytes));
  const ByteSpan all = whole.bytes();
  const CarveAnswer hit = probe_signature(whole, 0, all.first(std::min(all.size(), kProbeHeaderBytes)), file.size);
  if (!hit) return WholeCheck::Unchecked;
  if (hit->size > file.size || hit->size == 0 || hit->confidence == Confidence::Low) return WholeCheck::Broken;
  if (hit->confidence != Confidence::High) return WholeCheck::Unchecked;
  const WholeCheck ends = hit->size == file.size ? WholeCheck::Whole : WholeCheck::Shorter;
  if (hit->ext == "jpg") {
    // The markers of a JPEG walk on over another picture's scan data to its
    // end marker: only a decode says the scan is this picture's.
    switch (jpeg_whole_decode(all.first(static_cast<size_t>(hit->size)))) {
      case WholeDecode::Whole: return ends;
      case WholeDecode::Broken: return WholeCheck::Broken;
      case WholeDecode::Unchecked: return WholeCheck::Unchecked;
    }
  }
  return ends;
}

std::optional<ListedVerdict> listed_verdict(WholeCheck check) {
  switch (check) {
    case WholeCheck::Broken: return ListedVerdict{Confidence::Low, kListedBrokenNote};
    case WholeCheck::Shorter: return ListedVerdict{Confidence::Medium, kListedShorterNote};
    case WholeCheck::Whole:
    case WholeCheck::Unchecked:
    case WholeCheck::Unreadable: return std::nullopt;
  }
  return std::nullopt;
}

bool listed_needs_check(const Found& file) {
  return file.origin != Origin::Carved && file.confidence == Confidence::High;
}

}  // namespace zelto
