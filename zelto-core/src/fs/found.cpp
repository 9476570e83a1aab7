#include "fs/found.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <variant>
#include <vector>

#include "types/found_files.hpp"

namespace zelto {
namespace {

constexpr size_t kHeadBytes = std::tuple_size_v<decltype(FoundHead::bytes)>;
// The longest extension a name may give; longer tails are not extensions.
constexpr size_t kMaxExtension = 8;
// Heads read together: at most this far apart, within one window. A gap of
// 64 KiB costs less to read through than a second request on a disk.
constexpr uint64_t kHeadGap = 64 * 1024;
constexpr uint64_t kHeadWindow = 256 * 1024;

// The text after the last "." in ASCII lower case, or empty when that text is
// too long or holds anything but ASCII letters and digits.
std::string extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view tail = name.substr(dot + 1);
  if (tail.size() > kMaxExtension) return {};
  std::string ext;
  for (char c : tail) {
    if (c >= 'A' && c <= 'Z') ext += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ext += c;
    else return {};
  }
  return ext;
}

}  // namespace

void read_found_heads(const FsCtx& ctx, std::span<const DataLoc* const> data, std::span<FoundHead> out) {
  struct Want {
    uint64_t offset;
    size_t len;
    size_t index;
  };
  std::vector<Want> wants;
  wants.reserve(data.size());
  for (size_t i = 0; i < data.size() && i < out.size(); ++i) {
    out[i] = FoundHead{};
    if (const auto* r = std::get_if<DataLoc::Resident>(&data[i]->v)) {
      out[i].size = std::min(r->bytes.size(), kHeadBytes);
      std::copy_n(r->bytes.begin(), out[i].size, out[i].bytes.begin());
    } else if (const auto* x = std::get_if<DataLoc::Extents>(&data[i]->v)) {
      const auto first = std::find_if(x->extents.begin(), x->extents.end(), [](const Extent& e) { return !e.sparse; });
      if (first == x->extents.end() || first->len == 0 || !ctx.source) continue;
      wants.push_back({first->offset, static_cast<size_t>(std::min<uint64_t>(first->len, kHeadBytes)), i});
    }
  }
  // A reader's files mostly lie in the order it lists them.
  const auto by_offset = [](const Want& a, const Want& b) { return a.offset < b.offset; };
  if (!std::is_sorted(wants.begin(), wants.end(), by_offset)) std::sort(wants.begin(), wants.end(), by_offset);
  const auto one = [&](const Want& w) {
    FoundHead& h = out[w.index];
    try {
      h.size = read_full(*ctx.source, w.offset, std::span(h.bytes).first(w.len));
    } catch (const CoreError&) {
      h.size = 0;  // an unreadable head only means the content cannot be checked
    }
  };
  // Read into without being cleared first: every byte used was read.
  std::unique_ptr<uint8_t[]> window;
  size_t window_size = 0;
  for (size_t i = 0; i < wants.size();) {
    // Heads whose gaps are small enough that reading across them costs
    // less than another request, within one window.
    const uint64_t start = wants[i].offset;
    uint64_t end = start + wants[i].len;
    size_t j = i + 1;
    while (j < wants.size() && wants[j].offset <= end + kHeadGap && wants[j].offset - start + wants[j].len <= kHeadWindow) {
      end = std::max(end, wants[j].offset + wants[j].len);
      ++j;
    }
    if (j == i + 1) {
      one(wants[i]);
      i = j;
      continue;
    }
    const auto span = static_cast<size_t>(end - start);
    if (span > window_size) {
      // Grown by doubling up to the largest window: a batch of scattered
      // heads never asks for more than its largest group.
      window_size = std::max(span, std::min(2 * window_size, static_cast<size_t>(kHeadWindow)));
      window = std::make_unique_for_overwrite<uint8_t[]>(window_size);
    }
    size_t got = 0;
    try {
      got = read_full(*ctx.source, start, std::span(window.get(), span));
    } catch (const CoreError&) {
      // One bad sector in the window must not cost its neighbours their
      // heads: each is tried alone.
      for (size_t k = i; k < j; ++k) one(wants[k]);
      i = j;
      continue;
    }
    for (size_t k = i; k < j; ++k) {
      const size_t at = static_cast<size_t>(wants[k].offset - start);
      FoundHead& h = out[wants[k].index];
      h.size = at < got ? std::min(wants[k].len, got - at) : 0;
      std::copy_n(window.get() + at, h.size, h.bytes.begin());
    }
    i = j;
  }
}

FoundHead read_found_head(const FsCtx& ctx, const DataLoc& data) {
  const DataLoc* one[] = {&data};
  FoundHead head;
  read_found_heads(ctx, one, std::span(&head, 1));
  return head;
}

Found new_found(const FsCtx& ctx, FsEntry entry) {
  const FoundHead head = read_found_head(ctx, entry.data);
  return new_found(ctx, std::move(entry), head);
}

Found new_found(const FsCtx& ctx, FsEntry entry, const FoundHead& head) {
  std::string ext = extension_of(entry.name);
  std::optional<std::string> note = std::move(entry.note);
  Confidence confidence = entry.confidence;

  const ByteSpan h = head.span();
  const bool resident = std::holds_alternative<DataLoc::Resident>(entry.data.v);
  if (!h.empty() && entry.size != 0 && !resident && std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; })) {
    // Zeros where the file should begin: trimmed, wiped or overwritten.
    note = "início do arquivo zerado (apagado/TRIM ou sobrescrito)";
    confidence = Confidence::Low;
  } else {
    // Of a text file only its own bytes tell: past its size lies anything.
    const ByteSpan judged = text_ext(ext) ? h.first(std::min<uint64_t>(h.size(), entry.size)) : h;
    switch (check_content(ext, judged)) {
      case ContentCheck::Mismatch:
        note = "conteúdo não confere com a extensão: provavelmente sobrescrito";
        confidence = Confidence::Low;
        break;
      case ContentCheck::Undecided:
        if (confidence == Confidence::High) confidence = Confidence::Medium;
        break;
      case ContentCheck::Match: break;
    }
  }

  Found f;
  f.id = ctx.next_id.fetch_add(1);
  f.category = category_of_ext(ext);
  f.ext = std::move(ext);
  f.name = std::move(entry.name);
  f.dir = std::move(entry.dir);
  f.size = entry.size;
  f.origin = entry.origin;
  f.confidence = confidence;
  f.data = std::move(entry.data);
  f.modified = entry.modified;
  f.created = entry.created;
  f.accessed = entry.accessed;
  f.note = std::move(note);
  return f;
}

}  // namespace zelto
