/*
 * Turns scan results into the Portuguese wording, dates and counts that the case report prints, so
 * that its renderings read alike. The functions keep no state between calls and can be used in any
 * order. Enumeration values become names through a table or a switch with a fallback, so an
 * unexpected value still gives printable text. report_summary walks the finds for the totals and
 * leaves the count per category to type_summary, which walks them again.
 */
#include "report/case_report.hpp"

#include <array>
#include <cstdio>
#include <map>

#include "text/human_size.hpp"
#include "text/utc_time.hpp"

namespace zelto {

// The enumerator's number indexes the table, so the names must stay in the order of Origin's
// values; a number of 10 or more reads "assinatura".
std::string_view origin_display(Origin o) {
  constexpr std::array<std::string_view, 10> names = {"NTFS", "FAT", "exFAT", "ext4", "Btrfs",
                                                      "XFS",  "HFS+", "APFS", "ReFS", "assinatura"};
  const auto i = static_cast<size_t>(o);
  return i < names.size() ? names[i] : names.back();
}

std::string_view confidence_display(Confidence c) {
  switch (c) {
    case Confidence::High: return "alta";
    case Confidence::Medium: return "média";
    default: return "baixa";
  }
}

// Differs from confidence_display in "media", written without the accent because it has to match
// the .media rule of the page's stylesheet.
std::string_view confidence_class(Confidence c) {
  switch (c) {
    case Confidence::High: return "alta";
    case Confidence::Medium: return "media";
    default: return "baixa";
  }
}

std::string_view category_display(Category c) {
  constexpr std::array<std::string_view, 7> names = {"Fotos",       "Documentos",      "Vídeos", "Áudio",
                                                     "Compactados", "Bancos de dados", "Outros"};
  const auto i = static_cast<size_t>(c);
  return i < names.size() ? names[i] : names.back();
}

std::string report_date(int64_t seconds) {
  const UtcParts p = utc_parts(seconds);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%lld %02u:%02u:%02u (UTC)", p.day, p.month, static_cast<long long>(p.year),
                p.hour, p.minute, p.second);
  return buf;
}

std::string partition_notes(const PartInfo& part) {
  std::string out;
  if (part.lost) out = "encontrada por varredura";
  if (part.encrypted) {
    if (!out.empty()) out += "; ";
    out += "cifrada (" + *part.encrypted + "), não examinada";
  }
  return out;
}

// Counts by category number first, so that a name is built once per category and not once per
// file. Numbers beyond the seven categories are not counted.
std::vector<std::pair<std::string, uint64_t>> type_summary(std::span<const Found> found) {
  std::array<uint64_t, 7> counts{};
  for (const Found& f : found) {
    const auto i = static_cast<size_t>(f.category);
    if (i < counts.size()) ++counts[i];
  }
  // "Áudio" begins with a byte above ASCII in UTF-8, so it sorts last: finds in Áudio, Vídeos and
  // Fotos come out as Fotos, Vídeos, Áudio.
  std::map<std::string, uint64_t> by_name;  // byte order of the names
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i]) by_name[std::string(category_display(static_cast<Category>(i)))] += counts[i];
  return {by_name.begin(), by_name.end()};
}

ReportSummary report_summary(std::span<const Found> found) {
  ReportSummary s;
  s.count = found.size();
  for (const Found& f : found) {
    s.total += f.size;
    switch (f.confidence) {
      case Confidence::High: ++s.high; break;
      case Confidence::Medium: ++s.medium; break;
      default: ++s.low;
    }
  }
  s.types = type_summary(found);
  return s;
}

std::string mode_text(const ScanOptions& options) {
  std::string out = options.mode == ScanMode::Quick ? "rápida (metadados)" : "profunda (metadados + assinatura)";
  // Only carving reads the areas in use: a quick scan never did, whatever
  // its options say.
  if (options.include_allocated && options.mode != ScanMode::Quick) out += ", incluindo áreas em uso";
  return out;
}

std::string table_kind_text(std::string_view table) {
  if (table == "mbr") return "MBR";
  if (table == "gpt") return "GPT";
  if (table == "none") return "nenhuma";
  return std::string(table);
}

// Begins with a comma because the caller writes the destination, escaped in its own way, just
// before it.
std::string recovery_suffix(const RecoverReport& r) {
  std::string out = ", " + std::to_string(r.recovered.size()) + " arquivo(s), " + human_size(r.total_bytes);
  if (!r.failed.empty()) out += ", " + std::to_string(r.failed.size()) + " falha(s)";
  return out;
}

int64_t report_now(const ReportInput& in) { return in.now ? *in.now : unix_now(); }

std::string truncation_note(size_t count) {
  return "Mostrando os primeiros " + std::to_string(kReportMaxRows) + " de " + std::to_string(count) +
         ". Use a exportação CSV para a lista completa.";
}

}  // namespace zelto
