/*
 * Judges a listed file by reading it through its data location and walking its format, then lets
 * the verdict lower what the listing shows. check_whole_file does the reading: up to the cap the
 * content is fingerprinted and passed to check_bytes, while a larger file gets a fingerprint of
 * its two ends and no verdict. listed_verdict maps the outcome to a confidence and note, and
 * settle_listing merges these with what the reader gave.
 */
#include "scan/whole_check.hpp"

#include <algorithm>

#include "error/core_error.hpp"
#include "hash/fingerprint.hpp"
#include "jpegscan/whole_decode.hpp"
#include "limits.hpp"
#include "recover/read_found.hpp"
#include "signatures/probe.hpp"
#include "types/found_files.hpp"

namespace zelto {

namespace {

// The verdict on a file's whole bytes, read.
WholeCheck check_bytes(Bytes bytes) {
  const uint64_t size = bytes.size();
  const MemorySource whole(std::move(bytes));
  const ByteSpan all = whole.bytes();
  const CarveAnswer hit = probe_signature(whole, 0, all.first(std::min(all.size(), kProbeHeaderBytes)), size);
  if (!hit) return WholeCheck::Unchecked;
  // Tested before the confidence is weighed: a walk that needs 5000 bytes of a 4096-byte file is
  // Broken even at High.
  if (hit->size > size || hit->size == 0 || hit->confidence == Confidence::Low) return WholeCheck::Broken;
  if (hit->confidence != Confidence::High) return WholeCheck::Unchecked;
  const WholeCheck ends = hit->size == size ? WholeCheck::Whole : WholeCheck::Shorter;
  if (hit->ext == "jpg") {
    // The markers of a JPEG walk on over another picture's scan data to its
    // end marker: only a decode says the scan is this picture's.
    switch (jpeg_whole_decode(all.first(static_cast<size_t>(hit->size)))) {
      // Only the walked bytes were decoded, so data after the picture cannot spoil it; `ends`
      // still tells Whole from Shorter.
      case WholeDecode::Whole: return ends;
      case WholeDecode::Broken: return WholeCheck::Broken;
      case WholeDecode::Unchecked: return WholeCheck::Unchecked;
    }
  }
  return ends;
}

// The fingerprint of a file too large to read whole: its head and tail.
std::optional<uint64_t> head_and_tail_fingerprint(const FoundFileSource& view, uint64_t size) {
  Bytes part(static_cast<size_t>(kFingerprintPart));
  if (read_full(view, 0, part) < part.size()) return std::nullopt;
  // The size goes into the seed, so files with equal ends but different lengths start from
  // different states.
  uint64_t value = fnv1a(kFnvOffsetBasis ^ size, part.data(), part.size());
  // Needs size >= kFingerprintPart, or the offset would wrap.
  if (read_full(view, size - kFingerprintPart, part) < part.size()) return std::nullopt;
  return fnv1a(value, part.data(), part.size());
}

}  // namespace

WholeCheckResult check_whole_file(const ByteSource& source, const Found& file) {
  WholeCheckResult out;
  if (file.size == 0) return out;
  Bytes bytes;
  try {
    const FoundFileSource view(source, file);
    if (file.size > limits::kDiscoveredCheckBytes) {
      out.sig = head_and_tail_fingerprint(view, file.size);
      return out;
    }
    bytes.resize(static_cast<size_t>(file.size));
    if (read_full(view, 0, bytes) < bytes.size()) {
      out.verdict = WholeCheck::Unreadable;
      return out;
    }
  } catch (const CoreError&) {
    // A file above the cap keeps Unchecked, since it would not have been judged even if readable.
    if (file.size <= limits::kDiscoveredCheckBytes) out.verdict = WholeCheck::Unreadable;
    return out;
  }
  // Must come before the next line, which moves the bytes away.
  out.sig = whole_fingerprint(bytes);
  out.verdict = check_bytes(std::move(bytes));
  return out;
}

WholeCheck whole_file_check(const ByteSource& source, const Found& file) {
  return check_whole_file(source, file).verdict;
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
  if (file.origin == Origin::Carved) return false;
  return file.confidence == Confidence::High ||
         (file.confidence == Confidence::Medium && ext_has_signature(file.ext));
}

SettledListing settle_listing(Confidence listed, const std::optional<std::string>& note, WholeCheck check) {
  SettledListing out{listed, note};
  const std::optional<ListedVerdict> verdict = listed_verdict(check);
  if (!verdict) return out;
  // Relies on Confidence rising from Low to High. A Low listing with a Shorter verdict stays Low
  // but still gains the note.
  out.confidence = std::min(listed, verdict->confidence);
  // The search for the note's text keeps a second settling from appending it twice.
  if (!note) out.note = std::string(verdict->note);
  else if (note->find(verdict->note) == std::string::npos) out.note = *note + "; " + std::string(verdict->note);
  return out;
}

}  // namespace zelto
