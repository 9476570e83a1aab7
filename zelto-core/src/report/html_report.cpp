// The case report as one self-contained HTML page: an inline stylesheet that
// also prints cleanly, the logo as a data URL, no script and nothing loaded
// from elsewhere. Every text that comes from the case, the source, the found
// files or a session file (recovery reports included) is escaped.

#include <algorithm>
#include <cstdio>

#include "report/case_report.hpp"
#include "report/csv.hpp"
#include "text/human_size.hpp"
#include "types/base64.hpp"
#include "types/fs_label.hpp"

namespace zelto {

namespace {

constexpr std::string_view kStyle =
    "\n"
    ":root{color-scheme:light}*{box-sizing:border-box}body{margin:0;font:14px/1.5 -apple-system,\"Segoe "
    "UI\",Inter,Roboto,sans-serif;color:#10201f;background:#f3f7f7}\n"
    "main{max-width:1100px;margin:0 auto;padding:36px 28px 60px}header{border-bottom:3px solid "
    "#0f766e;padding-bottom:14px;margin-bottom:22px}\n"
    ".brand{display:flex;align-items:center;gap:10px}.brand img{width:30px;height:30px;object-fit:contain}\n"
    ".badges{display:flex;gap:6px;margin-top:8px}.badge{font:700 11px "
    "ui-monospace,Menlo,Consolas,monospace;letter-spacing:.08em;text-transform:uppercase;padding:2px "
    "8px;border-radius:3px;border:1px solid #0f766e;color:#0f766e;background:#e7f3f2}\n"
    ".badge-tlp{color:#8a5a00;border-color:#8a5a00;background:#fff0cf}\n"
    "h1{margin:0;font-size:28px;letter-spacing:-.02em}h2{margin:30px 0 "
    "10px;font-size:17px;color:#0f766e}small,.mut{color:#5b6f6d}\n"
    "table{width:100%;border-collapse:collapse;background:#fff;border-radius:10px;overflow:hidden;box-shadow:0 1px "
    "3px rgba(0,0,0,.08)}\n"
    "th,td{padding:7px 10px;text-align:left;border-bottom:1px solid "
    "#e4eded;vertical-align:top;font-size:13px}th{background:#e7f3f2;color:#0b4f4a;font-weight:600}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}.mono{font-family:ui-monospace,Menlo,Consolas,monospace;"
    "font-size:12px;word-break:break-all}\n"
    ".kv td:first-child{width:230px;color:#5b6f6d}.pill{display:inline-block;padding:1px "
    "8px;border-radius:99px;font-size:12px;font-weight:600}\n"
    ".alta{background:#d7f5e0;color:#146c2e}.media{background:#fff0cf;color:#8a5a00}.baixa{background:#fde0e0;color:"
    "#a32121}\n"
    ".note{background:#fff7e0;border-left:4px solid #e0a100;padding:10px 14px;border-radius:6px;margin:8px 0}\n"
    "footer{margin-top:34px;color:#5b6f6d;font-size:12px}@media "
    "print{body{background:#fff}main{padding:0}table{box-shadow:none}h2{break-after:avoid}tr{break-inside:avoid}}\n";

// Looks at each input character once, so an ampersand it has just written is not escaped again:
// a<b&c becomes a&lt;b&amp;c. The bytes of multi-byte UTF-8 characters match none of the cases and
// pass through unchanged.
void esc(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
}

// Escapes the value but not the label, so labels must be fixed text that is already valid HTML.
void kv_row(std::string& out, std::string_view label, std::string_view value) {
  out += "<tr><td>";
  out += label;
  out += "</td><td>";
  esc(out, value);
  out += "</td></tr>";
}

// Returns a copy, so the result may be handed straight to kv_row, which uses it before the
// temporary ends.
std::string or_not_informed(const std::string& v) { return v.empty() ? std::string(kNotInformed) : v; }

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  esc(out, text);
  return out;
}

// Builds the page in one string from top to bottom, so the order of the blocks below is the order
// of the sections. Audit, partition and recovery sections appear only when their data is present.
// Text from the input goes through esc or html_escape, while numbers, dates and the fixed names of
// case_report.cpp are appended as they are; a new field holding free text has to be escaped too.
std::string html_report(const ReportInput& in) {
  std::string o;
  // An estimate that saves repeated growth, not a limit: 64 KiB plus 400 bytes for each row that
  // will be listed, about 8 MB at the cap of 20000 rows. Recovery tables are not counted in it,
  // and the string grows when they need more.
  o.reserve(64 * 1024 + std::min(in.found.size(), kReportMaxRows) * 400);
  o += "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
       "content=\"width=device-width,initial-scale=1\"><title>";
  o += kReportDocTitle;
  o += "</title><style>";
  o += kStyle;
  o += "</style></head><body><main>";
  o += "<header><div class=\"brand\"><img src=\"data:image/png;base64,";
  base64::encode(report_logo_png(), o);
  o += "\" alt=\"\"><h1>";
  o += kReportTitle;
  o += "</h1></div><div class=\"badges\"><span class=\"badge badge-tlp\">TLP:AMBER</span><span class=\"badge\">Uso "
       "autorizado</span></div><div class=\"mut\">Gerado pelo Zeltó ";
  o += kReportVersion;
  // Without in.now the clock is read here, so the same input gives the same page only when that
  // time is set.
  o += " em " + report_date(report_now(in)) + "</div></header>";

  // Case.
  o += "<h2>Identificação do caso</h2><table class=\"kv\">";
  kv_row(o, "Número do caso", or_not_informed(in.case_info.case_id));
  kv_row(o, "Responsável pelo exame", or_not_informed(in.case_info.examiner));
  kv_row(o, "Organização", or_not_informed(in.case_info.organization));
  if (!in.case_info.notes.empty()) {
    o += "<tr><td>Observações</td><td>";
    // Escaping comes before the line breaks are put in; the other way round the br tags themselves
    // would be escaped and shown as text. "a<b", a new line and "c" become a&lt;b<br>c.
    const std::string notes = html_escape(in.case_info.notes);
    for (char c : notes) {
      if (c == '\n')
        o += "<br>";
      else
        o.push_back(c);
    }
    o += "</td></tr>";
  }
  o += "</table>";

  // Source.
  o += "<h2>Origem examinada</h2><table class=\"kv\"><tr><td>Dispositivo / imagem</td><td class=\"mono\">";
  esc(o, in.source);
  o += "</td></tr>";
  if (in.layout) {
    o += "<tr><td>Tamanho</td><td>" + human_size(in.layout->size) + " (" + std::to_string(in.layout->size) +
         " bytes)</td></tr><tr><td>Tabela de partições</td><td>";
    // Escaped because table_kind_text passes a kind it does not know through unchanged.
    esc(o, table_kind_text(in.layout->table));
    o += "</td></tr>";
  }
  if (in.hashes) {
    o += "<tr><td>Hash da origem</td><td class=\"mono\">MD5 ";
    esc(o, in.hashes->md5);
    o += "<br>SHA-1 ";
    esc(o, in.hashes->sha1);
    o += "<br>SHA-256 ";
    esc(o, in.hashes->sha256);
    o += "</td></tr>";
  } else {
    // The same sentence as kHashHint, written out here because the command names carry markup; a
    // change to the wording belongs in both places.
    o += "<tr><td>Hash da origem</td><td class=\"mut\">não calculado nesta sessão (use <span class=\"mono\">zelto "
         "hash</span> ou <span class=\"mono\">zelto image</span>)</td></tr>";
  }
  if (in.started) o += "<tr><td>Início da varredura</td><td>" + report_date(*in.started) + "</td></tr>";
  char secs[64];
  // One decimal is kept, so 125.04 seconds reads "125.0". snprintf cuts a longer number at the
  // buffer's end and does not write past it.
  std::snprintf(secs, sizeof secs, "%.1f", in.elapsed);
  o += "<tr><td>Duração da varredura</td><td>";
  o += secs;
  o += " s</td></tr><tr><td>Modo</td><td>" + mode_text(in.options) + "</td></tr><tr><td>Garantia de leitura</td><td>";
  o += kReadGuarantee;
  o += "</td></tr></table>";

  // Audit trail.
  if (in.audit) {
    o += "<h2>Trilha de auditoria</h2><table class=\"kv\"><tr><td>Entradas</td><td>" +
         std::to_string(in.audit->entries) + "</td></tr><tr><td>Encadeamento</td><td>";
    // The verdict is the one stored in the input; the trail is not verified again here.
    o += in.audit->intact ? kChainIntact : kChainBroken;
    o += "</td></tr><tr><td>Hash da última entrada</td><td class=\"mono\">";
    esc(o, in.audit->last_hash);
    o += "</td></tr></table>";
  }

  // Partitions.
  if (in.layout) {
    o += "<h2>Partições</h2><table><tr><th>#</th><th>Sistema</th><th>Início (bytes)</th><th>Tamanho</th><th>Rótulo</"
         "th><th>Observação</th></tr>";
    for (size_t i = 0; i < in.layout->partitions.size(); ++i) {
      const PartInfo& p = in.layout->partitions[i];
      // Partitions are numbered from 1 in the order of the layout's list, so the number is a
      // position in this table.
      o += "<tr><td>" + std::to_string(i + 1) + "</td><td>";
      esc(o, fs_kind_label(p.fs));
      o += "</td><td class=\"n\">" + std::to_string(p.start) + "</td><td class=\"n\">" + human_size(p.len) +
           "</td><td>";
      if (p.label) esc(o, *p.label);
      o += "</td><td>";
      esc(o, partition_notes(p));
      o += "</td></tr>";
    }
    // Gaps follow after all the partitions and are not merged in by offset, so the start column
    // does not have to rise down the table. They carry a dash in place of a number, which keeps
    // the partition numbering unbroken.
    for (const Gap& g : in.layout->gaps)
      o += "<tr><td>-</td><td>espaço não particionado</td><td class=\"n\">" + std::to_string(g.start) +
           "</td><td class=\"n\">" + human_size(g.len) + "</td><td></td><td></td></tr>";
    o += "</table>";
  }

  // Summary.
  const ReportSummary s = report_summary(in.found);
  o += "<h2>Resumo dos achados</h2><table class=\"kv\"><tr><td>Arquivos encontrados</td><td><b>" +
       std::to_string(s.count) + "</b> (" + human_size(s.total) + ")</td></tr>";
  o += "<tr><td>Confiança</td><td><span class=\"pill alta\">alta " + std::to_string(s.high) +
       "</span> <span class=\"pill media\">média " + std::to_string(s.medium) +
       "</span> <span class=\"pill baixa\">baixa " + std::to_string(s.low) + "</span></td></tr>";
  o += "<tr><td>Por tipo</td><td>";
  // The separator goes before each entry except the first, so there is none at the end, and no
  // finds leave the cell empty. The names come from category_display, which returns fixed text,
  // and need no escaping.
  for (size_t i = 0; i < s.types.size(); ++i) {
    if (i) o += " · ";
    o += s.types[i].first + ": " + std::to_string(s.types[i].second);
  }
  o += "</td></tr></table>";
  for (const std::string& w : in.warnings) {
    o += "<div class=\"note\">";
    esc(o, w);
    o += "</div>";
  }

  // Recoveries. Their hashes are escaped too: a recovery report comes back
  // from a session file, which anyone may have edited.
  if (!in.recoveries.empty()) {
    o += "<h2>Arquivos recuperados (integridade)</h2>";
    for (const RecoverReport& r : in.recoveries) {
      o += "<p>Destino: <span class=\"mono\">";
      esc(o, r.destination);
      // The suffix gives the full number of recovered files and of failures, whatever number of
      // rows the table below shows.
      o += "</span>" + recovery_suffix(r) + "</p>";
      o += "<table><tr><th>Arquivo</th><th>Tamanho</th><th>Hashes</th></tr>";
      // The cap applies to each recovery separately, so two recoveries may list up to 40000 files
      // between them.
      const size_t n = std::min(r.recovered.size(), kReportMaxRows);
      for (size_t i = 0; i < n; ++i) {
        const RecoveredFile& f = r.recovered[i];
        o += "<tr><td class=\"mono\">";
        esc(o, f.path);
        o += "</td><td class=\"n\">" + human_size(f.size) + "</td><td class=\"mono\">MD5 ";
        esc(o, f.md5);
        o += "<br>SHA-1 ";
        esc(o, f.sha1);
        o += "<br>SHA-256 ";
        esc(o, f.sha256);
        o += "</td></tr>";
      }
      o += "</table>";
    }
  }

  // Found files.
  o += "<h2>Relação de arquivos encontrados</h2>";
  // Shown only above the cap: exactly 20000 finds are all listed and need no note.
  if (in.found.size() > kReportMaxRows) o += "<div class=\"note\">" + truncation_note(in.found.size()) + "</div>";
  o += "<table><tr><th>Nome</th><th>Pasta</th><th>Tamanho</th><th>Modificado (UTC)</th><th>Criado "
       "(UTC)</th><th>Origem</th><th>Confiança</th><th>Posição no disco</th></tr>";
  const size_t n = std::min(in.found.size(), kReportMaxRows);
  for (size_t i = 0; i < n; ++i) {
    const Found& f = in.found[i];
    o += "<tr><td>";
    esc(o, f.name);
    o += "</td><td class=\"mono\">";
    if (f.dir) esc(o, *f.dir);
    // report_time returns an empty text for an absent date, so the cell stays empty and the
    // columns keep their places.
    o += "</td><td class=\"n\">" + human_size(f.size) + "</td><td>" + report_time(f.modified) + "</td><td>" +
         report_time(f.created) + "</td><td>";
    o += origin_display(f.origin);
    o += "</td><td><span class=\"pill ";
    // The class and the visible word come from separate functions: a medium find gets class
    // "media" for the stylesheet and "média" for the reader.
    o += confidence_class(f.confidence);
    o += "\">";
    o += confidence_display(f.confidence);
    o += "</span></td><td class=\"n mono\">";
    // An empty cell means that disk_position found no run on the source, as with resident data; a
    // position of 0 is still printed, because the test is on presence and not on the value.
    if (auto pos = disk_position(f)) o += std::to_string(*pos);
    o += "</td></tr>";
  }
  o += "</table><footer>";
  o += kClosingText;
  o += "</footer></main></body></html>";
  return o;
}

}  // namespace zelto
