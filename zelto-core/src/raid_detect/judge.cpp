#include "raid_detect/judge.hpp"

#include <algorithm>

#include "jpegscan/whole_decode.hpp"
#include "limits.hpp"
#include "signatures/cascade.hpp"
#include "signatures/probe.hpp"

namespace zelto {
namespace {

// A byte that plain text holds: printable, tab, line and page breaks, and
// anything above ASCII (UTF-8 and the 8-bit code pages alike).
bool text_byte(uint8_t c) { return c >= 0x20 ? c != 0x7F : c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool all_text(ByteSpan b) { return std::all_of(b.begin(), b.end(), text_byte); }

// Files smaller than the smallest chunk tried cannot tell one geometry from
// another by their content.
constexpr uint64_t kLeastJudgedFile = 4096;
// What decides that a file is text: its first bytes.
constexpr size_t kTextHead = 512;
// Ranges kept of one file's reads: a file more fragmented than this is
// judged, its later pieces merged into the last range.
constexpr size_t kMostReads = 4096;

}  // namespace

size_t TraceSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  const size_t n = inner_->read_at(offset, out);
  if (on_ && n > 0) {
    if (!reads_.empty() && reads_.back().first + reads_.back().second == offset) {
      reads_.back().second += n;
    } else if (reads_.size() < kMostReads) {
      reads_.emplace_back(offset, n);
    } else {
      auto& last = reads_.back();
      last.second = std::max(last.first + last.second, offset + n) - last.first;
    }
  }
  return n;
}

void TraceSource::begin() const {
  on_ = true;
  reads_.clear();
}

std::vector<std::pair<uint64_t, uint64_t>> TraceSource::end() const {
  on_ = false;
  return std::move(reads_);
}

bool FileJudge::done() const {
  // Past a tenth of the most files a check reads, no geometry is proven
  // whatever the others read.
  return stop_at_failure && (out->tally.examined - out->tally.matched) * 10 > limits::kRaidCheckFiles;
}

void FileJudge::unreadable(uint64_t end) {
  out->tally.see(false, end);
  out->files.push_back({false, false, {}});
}

void FileJudge::judge(Bytes bytes, uint64_t end, std::vector<std::pair<uint64_t, uint64_t>> reads) {
  if (bytes.size() < kLeastJudgedFile) return;
  const bool text_head = all_text(ByteSpan(bytes).first(kTextHead));
  const uint64_t size = bytes.size();
  const Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kProbeHeaderBytes));
  // The further formats are left out: some sizes come from inflating a
  // stream, which a crafted file can make last minutes.
  if (const CascadeRow* row = first_matching(kProbeRows, head)) {
    const MemorySource file(std::move(bytes));
    const CarveAnswer hit = carve::guarded([&] { return row->handler(file, 0, head, size); });
    bool ok = hit && hit->confidence != Confidence::Low && hit->size == size;
    bool proves = ok && hit->confidence == Confidence::High;
    // A JPEG's end marker says little of what lies before it: a piece of
    // another picture's scan data walks on to the same end.
    if (ok && hit->ext == "jpg") {
      const WholeDecode whole = jpeg_whole_decode(file.bytes());
      ok = whole != WholeDecode::Broken;
      proves = whole == WholeDecode::Whole;
    }
    out->tally.see(ok, end);
    out->files.push_back({ok, proves, std::move(reads)});
    return;
  }
  if (!text_head) return;
  const bool ok = all_text(bytes);
  out->tally.see(ok, end);
  out->files.push_back({ok, false, std::move(reads)});
}

}  // namespace zelto
