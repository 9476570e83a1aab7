#include "report/csv.hpp"

#include <charconv>

#include "text/utc_time.hpp"

namespace zelto {

const std::string_view kCsvHeader =
    "\xEF\xBB\xBF"
    "id;nome;pasta;extensao;categoria;tamanho_bytes;origem;confianca;modificado_utc;criado_utc;acessado_utc;"
    "foto_tirada;camera;largura;altura;gps;deslocamento_no_disco;observacao\r\n";

namespace {

void append_number(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_time(std::string& out, std::optional<int64_t> seconds) {
  if (!seconds) return;
  const UtcParts p = utc_parts(*seconds);
  if (p.year >= 0 && p.year <= 9999) {
    const auto y = static_cast<unsigned>(p.year);
    append_two(out, y / 100);
    append_two(out, y % 100);
  } else {
    // Far from our era: the year as a signed number, at least four digits.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, p.year < 0 ? -p.year : p.year);
    if (p.year < 0) out.push_back('-');
    // A negative year counts its sign in the width of four.
    for (auto n = (r.ptr - buf) + (p.year < 0 ? 1 : 0); n < 4; ++n) out.push_back('0');
    out.append(buf, r.ptr);
  }
  out.push_back('-');
  append_two(out, p.month);
  out.push_back('-');
  append_two(out, p.day);
  out.push_back(' ');
  append_two(out, p.hour);
  out.push_back(':');
  append_two(out, p.minute);
  out.push_back(':');
  append_two(out, p.second);
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text) {
  out.push_back('"');
  if (!text.empty()) {
    const char c = text.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') out.push_back('\'');
  }
  for (size_t pos = 0;;) {
    const size_t q = text.find('"', pos);
    if (q == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, q + 1 - pos));
    out.push_back('"');
    pos = q + 1;
  }
  out.push_back('"');
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

std::string report_time(std::optional<int64_t> seconds) {
  std::string out;
  append_time(out, seconds);
  return out;
}

std::optional<uint64_t> disk_position(const Found& found) {
  if (const auto* ext = std::get_if<DataLoc::Extents>(&found.data.v)) {
    for (const Extent& e : ext->extents)
      if (!e.sparse) return e.offset;
    return std::nullopt;
  }
  if (const auto* parts = std::get_if<DataLoc::Parts>(&found.data.v)) {
    for (const Part& p : parts->parts)
      if (const auto* run = std::get_if<Part::Run>(&p.v)) return run->offset;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string write_csv(std::span<const Found* const> rows) {
  // One allocation: the free texts' lengths plus the most the fixed fields
  // can take (only doubled quotes can go beyond it).
  size_t need = kCsvHeader.size();
  for (const Found* f : rows)
    need += 240 + f->name.size() + f->ext.size() + (f->dir ? f->dir->size() : 0) +
            (f->camera ? f->camera->size() : 0) + (f->note ? f->note->size() : 0);
  std::string out;
  out.reserve(need);
  out.append(kCsvHeader);
  for (const Found* fp : rows) {
    const Found& f = *fp;
    append_number(out, f.id);
    out.push_back(';');
    append_csv_field(out, f.name);
    out.push_back(';');
    append_csv_field(out, f.dir ? std::string_view(*f.dir) : std::string_view());
    out.push_back(';');
    append_csv_field(out, f.ext);
    out.push_back(';');
    out.append(enum_name(f.category));
    out.push_back(';');
    append_number(out, f.size);
    out.push_back(';');
    out.append(enum_name(f.origin));
    out.push_back(';');
    out.append(enum_name(f.confidence));
    out.push_back(';');
    append_time(out, f.modified);
    out.push_back(';');
    append_time(out, f.created);
    out.push_back(';');
    append_time(out, f.accessed);
    out.push_back(';');
    append_time(out, f.taken);
    out.push_back(';');
    append_csv_field(out, f.camera ? std::string_view(*f.camera) : std::string_view());
    out.push_back(';');
    if (f.px) append_number(out, f.px->first);
    out.push_back(';');
    if (f.px) append_number(out, f.px->second);
    out.push_back(';');
    if (f.gps) out.append("sim");
    out.push_back(';');
    if (auto pos = disk_position(f)) append_number(out, *pos);
    out.push_back(';');
    append_csv_field(out, f.note ? std::string_view(*f.note) : std::string_view());
    out.append("\r\n");
  }
  return out;
}

}  // namespace zelto
