#pragma once
// The case report of one scan, in its two renderings (an HTML page and an A4
// PDF document) with the same content and order: who examined what, how the
// source was read, the state of the audit trail, the partitions, a summary of
// the finds, the hashes of every recovered file and the list of found files.
// All texts are Portuguese. Building never fails and has no side effects.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/case_report.hpp"
#include "types/found.hpp"
#include "types/layout.hpp"
#include "types/recovery.hpp"
#include "types/scan_options.hpp"

namespace zelto {

inline constexpr std::string_view kReportVersion = "1.4.0";
// Rows of the found-file list and of each recovery's table.
inline constexpr size_t kReportMaxRows = 20000;

struct ReportAudit {
  std::string last_hash;
  uint64_t entries = 0;
  bool intact = true;
};

struct ReportInput {
  std::optional<int64_t> started;  // Unix seconds
  // Present only when the trail was verified and at least one entry verified.
  std::optional<ReportAudit> audit;
  CaseInfo case_info;
  std::string source;
  ScanOptions options;
  std::span<const Found> found;  // the job's files, in found order
  std::vector<std::string> warnings;
  std::vector<RecoverReport> recoveries;
  std::optional<DiskLayout> layout;
  double elapsed = 0;  // seconds
  std::optional<Hashes> hashes;
  // The time the report states as its making; the clock's when absent.
  std::optional<int64_t> now;
};

// Display names.
std::string_view origin_display(Origin o);
std::string_view confidence_display(Confidence c);
std::string_view confidence_class(Confidence c);
std::string_view category_display(Category c);

// "DD/MM/YYYY HH:MM:SS (UTC)".
std::string report_date(int64_t seconds);
// "encontrada por varredura" and/or "cifrada ({}), não examinada", joined by "; ".
std::string partition_notes(const PartInfo& part);
// Count per category display name, ordered by the bytes of the name.
std::vector<std::pair<std::string, uint64_t>> type_summary(std::span<const Found> found);

// What the sections share between the two renderings.
struct ReportSummary {
  uint64_t count = 0;
  uint64_t total = 0;
  uint64_t high = 0, medium = 0, low = 0;
  std::vector<std::pair<std::string, uint64_t>> types;
};
ReportSummary report_summary(std::span<const Found> found);
std::string mode_text(const ScanOptions& options);
// The layout's table kind as the report names it: MBR, GPT, "nenhuma" for a
// disk without one, any other text (a RAID member's) as it is.
std::string table_kind_text(std::string_view table);
// "Destino: {}, {} arquivo(s), {}{}" without the destination's own escaping.
std::string recovery_suffix(const RecoverReport& r);  // ", {} arquivo(s), {}{}"
int64_t report_now(const ReportInput& in);

inline constexpr std::string_view kReportTitle = "Relatório de recuperação de arquivos";
inline constexpr std::string_view kReportDocTitle = "Zeltó: relatório de recuperação";
inline constexpr std::string_view kNotInformed = "não informado";
inline constexpr std::string_view kHashHint = "não calculado nesta sessão (use zelto hash ou zelto image)";
inline constexpr std::string_view kReadGuarantee =
    "A origem foi aberta somente para leitura; nenhuma escrita foi feita nela.";
inline constexpr std::string_view kChainIntact = "íntegro";
inline constexpr std::string_view kChainBroken = "QUEBRADO: confira com zelto audit --verify";
inline constexpr std::string_view kClosingText =
    "Este relatório descreve o que o Zeltó encontrou e recuperou. Arquivos de confiança baixa podem estar "
    "incompletos ou sobrescritos. Datas dos metadados do sistema de arquivos estão em UTC. Zeltó é software livre, "
    "sem garantias.";
std::string truncation_note(size_t count);

// The renderings.
std::string html_escape(std::string_view text);
std::string html_report(const ReportInput& in);
std::string pdf_report(const ReportInput& in);

// The interface's logo, embedded at build time.
std::span<const uint8_t> report_logo_png();

}  // namespace zelto
