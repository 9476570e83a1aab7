// The case report as an A4 PDF document made by the system's own writer.

#include <algorithm>
#include <cstdio>

#include "pdf/writer.hpp"
#include "report/case_report.hpp"
#include "report/csv.hpp"
#include "text/human_size.hpp"
#include "text/utc_time.hpp"
#include "types/fs_label.hpp"

namespace zelto {

namespace {

using F = PdfFont;

// An empty value becomes kNotInformed, so the number, examiner and organization rows appear in
// each report even when nobody filled them in.
std::string pdf_or_not_informed(const std::string& v) { return v.empty() ? std::string(kNotInformed) : v; }

// The three digests share one cell, split by newlines, each after its algorithm's name. Both the
// source's hash row and the recovered files' table build their text here, so a change of layout
// shows in both.
std::string hash_lines(std::string_view md5, std::string_view sha1, std::string_view sha256) {
  std::string out = "MD5 ";
  out += md5;
  out += "\nSHA-1 ";
  out += sha1;
  out += "\nSHA-256 ";
  out += sha256;
  return out;
}

// The creation date: the time stamp's fourteen digits.
std::string pdf_date(int64_t now) {
  std::string out;
  // A stamp such as 2024-05-01T12:30:45Z comes out as 20240501123045. Only these four characters
  // are dropped; anything else in the stamp passes through into the document's date.
  for (char c : utc_timestamp(now))
    if (c != '-' && c != ':' && c != 'T' && c != 'Z') out.push_back(c);
  return out;
}

}  // namespace

// Sections are written in the order of the calls, so moving a block moves it on the page. The
// layout, audit and recovery sections are left out, heading included, when the input has nothing
// for them.
std::string pdf_report(const ReportInput& in) {
  // Taken once and used for both the title line and the document's creation date, so the two can't
  // disagree.
  const int64_t now = report_now(in);
  PdfDoc doc(std::string(kReportDocTitle), "Zeltó " + std::string(kReportVersion));
  pdf_title_block(doc, kReportTitle, "Gerado pelo Zeltó " + std::string(kReportVersion) + " em " + report_date(now));

  pdf_heading(doc, "Identificação do caso");
  std::vector<PdfField> rows = {
      {"Número do caso", pdf_or_not_informed(in.case_info.case_id), F::Helvetica},
      {"Responsável pelo exame", pdf_or_not_informed(in.case_info.examiner), F::Helvetica},
      {"Organização", pdf_or_not_informed(in.case_info.organization), F::Helvetica},
  };
  // Unlike the three fields above, empty notes get no row at all.
  if (!in.case_info.notes.empty()) rows.push_back({"Observações", in.case_info.notes, F::Helvetica});
  pdf_key_values(doc, rows);

  pdf_heading(doc, "Origem examinada");
  // The assignment drops the case rows, which were already written; filling it before that call
  // would lose them.
  rows = {{"Dispositivo / imagem", in.source, F::Courier}};
  if (in.layout) {
    rows.push_back({"Tamanho", human_size(in.layout->size) + " (" + std::to_string(in.layout->size) + " bytes)",
                    F::Helvetica});
    rows.push_back({"Tabela de partições", table_kind_text(in.layout->table), F::Helvetica});
  }
  // This row is present either way: without hashes it carries the hint instead of digests, so a
  // reader sees that none were recorded.
  if (in.hashes)
    rows.push_back({"Hash da origem", hash_lines(in.hashes->md5, in.hashes->sha1, in.hashes->sha256), F::Courier});
  else
    rows.push_back({"Hash da origem", std::string(kHashHint), F::Helvetica});
  if (in.started) rows.push_back({"Início da varredura", report_date(*in.started), F::Helvetica});
  char secs[64];
  // One decimal is kept, so 12.34 prints as "12.3 s". A huge value is cut at the buffer's end,
  // still terminated, instead of running past it.
  std::snprintf(secs, sizeof secs, "%.1f s", in.elapsed);
  rows.push_back({"Duração da varredura", secs, F::Helvetica});
  rows.push_back({"Modo", mode_text(in.options), F::Helvetica});
  rows.push_back({"Garantia de leitura", std::string(kReadGuarantee), F::Helvetica});
  pdf_key_values(doc, rows);

  if (in.audit) {
    pdf_heading(doc, "Trilha de auditoria");
    pdf_key_values(doc, {{"Entradas", std::to_string(in.audit->entries), F::Helvetica},
                         {"Encadeamento", std::string(in.audit->intact ? kChainIntact : kChainBroken), F::Helvetica},
                         {"Hash da última entrada", in.audit->last_hash, F::Courier}});
  }

  if (in.layout) {
    pdf_heading(doc, "Partições");
    // The widths add up to 515.28, as they do in the two tables further down. Widening a column
    // means taking as much from another.
    const std::vector<PdfColumn> cols = {{"#", 22, F::Helvetica, false},          {"Sistema", 80, F::Helvetica, false},
                                         {"Início (bytes)", 90, F::Helvetica, true}, {"Tamanho", 65, F::Helvetica, true},
                                         {"Rótulo", 90, F::Helvetica, false},        {"Observação", 168.28, F::Helvetica, false}};
    std::vector<std::vector<std::string>> table;
    for (size_t i = 0; i < in.layout->partitions.size(); ++i) {
      const PartInfo& p = in.layout->partitions[i];
      table.push_back({std::to_string(i + 1), std::string(fs_kind_label(p.fs)), std::to_string(p.start),
                       human_size(p.len), p.label.value_or(""), partition_notes(p)});
    }
    // Gaps follow all the partitions instead of being merged by offset, and their "-" keeps the
    // numbering for partitions alone.
    for (const Gap& g : in.layout->gaps)
      table.push_back({"-", "espaço não particionado", std::to_string(g.start), human_size(g.len), "", ""});
    pdf_table(doc, cols, table);
  }

  // The summary is given the whole list, not the capped rows of the listing at the end.
  const ReportSummary s = report_summary(in.found);
  pdf_heading(doc, "Resumo dos achados");
  std::string types;
  for (size_t i = 0; i < s.types.size(); ++i) {
    // The separator goes before each type but the first; with no types the cell stays empty.
    if (i) types += "  ·  ";
    types += s.types[i].first + ": " + std::to_string(s.types[i].second);
  }
  pdf_key_values(doc, {{"Arquivos encontrados", std::to_string(s.count) + " (" + human_size(s.total) + ")",
                        F::HelveticaBold},
                       {"Confiança",
                        "alta " + std::to_string(s.high) + "  ·  média " + std::to_string(s.medium) + "  ·  baixa " +
                            std::to_string(s.low),
                        F::Helvetica},
                       {"Por tipo", types, F::Helvetica}});
  for (const std::string& w : in.warnings) pdf_note(doc, w);

  if (!in.recoveries.empty()) {
    pdf_heading(doc, "Arquivos recuperados (integridade)");
    const std::vector<PdfColumn> cols = {{"Arquivo", 140, F::Courier, false},
                                         {"Tamanho", 55, F::Helvetica, true},
                                         {"Hashes", 320.28, F::Courier, false}};
    for (const RecoverReport& r : in.recoveries) {
      pdf_paragraph(doc, "Destino: " + r.destination + recovery_suffix(r), F::Helvetica, pdf_palette::kInk, 9);
      std::vector<std::vector<std::string>> table;
      // The cap holds for each recovery on its own: three recoveries may print up to three times
      // kReportMaxRows rows.
      const size_t n = std::min(r.recovered.size(), kReportMaxRows);
      table.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const RecoveredFile& f = r.recovered[i];
        table.push_back({f.path, human_size(f.size), hash_lines(f.md5, f.sha1, f.sha256)});
      }
      pdf_table(doc, cols, table);
    }
  }

  pdf_heading(doc, "Relação de arquivos encontrados");
  // The note comes before the table and only above the cap; a list of exactly kReportMaxRows files
  // is printed whole without it.
  if (in.found.size() > kReportMaxRows) pdf_note(doc, truncation_note(in.found.size()));
  {
    const std::vector<PdfColumn> cols = {{"Nome", 110, F::Helvetica, false},          {"Pasta", 110, F::Helvetica, false},
                                         {"Tamanho", 50, F::Helvetica, true},         {"Modificado (UTC)", 92, F::Helvetica, false},
                                         {"Origem", 50, F::Helvetica, false},         {"Conf.", 32, F::Helvetica, false},
                                         {"Posição", 71.28, F::Courier, true}};
    std::vector<std::vector<std::string>> table;
    const size_t n = std::min(in.found.size(), kReportMaxRows);
    table.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const Found& f = in.found[i];
      // A file without a disk position gets an empty cell, so it can't be mistaken for one that
      // starts at byte 0.
      const auto pos = disk_position(f);
      table.push_back({f.name, f.dir.value_or(""), human_size(f.size), report_time(f.modified),
                       std::string(origin_display(f.origin)), std::string(confidence_display(f.confidence)),
                       pos ? std::to_string(*pos) : std::string()});
    }
    pdf_table(doc, cols, table);
  }
  pdf_paragraph(doc, kClosingText, F::Helvetica, pdf_palette::kMuted, 8);
  return pdf_finish(doc, pdf_date(now));
}

}  // namespace zelto
