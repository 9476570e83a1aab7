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

// The reads from `from` on, as the file's ranges.
std::vector<std::pair<uint64_t, uint64_t>> reads_since(const TraceSource& trace, size_t from) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = from; i < trace.reads().size(); ++i) out.emplace_back(trace.reads()[i].offset, trace.reads()[i].length);
  return out;
}

}  // namespace

bool FileJudge::done() const {
  // Past a tenth of the most files a check reads, no geometry is proven
  // whatever the others read; and a second file read wrong while more than
  // a tenth of those read so far are wrong tells the same of all but the
  // rarest disks (two damaged files among the first few).
  const uint64_t wrong = out->tally.examined - out->tally.matched;
  return stop_at_failure &&
         (wrong * 10 > limits::kRaidCheckFiles || (wrong >= 2 && wrong * 10 > out->tally.examined));
}

void FileJudge::unreadable(uint64_t end, size_t from) {
  trace->settle(from, ReadRole::Wrong);
  out->tally.see(false, end);
  out->files.push_back({false, false, reads_since(*trace, from)});
}

void FileJudge::judge(Bytes bytes, uint64_t end, size_t from) {
  // A file nothing is judged of is read on the way, like a folder.
  trace->mark();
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
    trace->settle(from, !ok ? ReadRole::Wrong : proves ? ReadRole::Proof : ReadRole::Weak);
    out->tally.see(ok, end);
    out->files.push_back({ok, proves, reads_since(*trace, from)});
    return;
  }
  if (!text_head) return;
  const bool ok = all_text(bytes);
  trace->settle(from, ok ? ReadRole::Weak : ReadRole::Wrong);
  out->tally.see(ok, end);
  out->files.push_back({ok, false, reads_since(*trace, from)});
}

}  // namespace zelto
