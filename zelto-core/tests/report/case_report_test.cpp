// The case report's content, checked in both renderings: the HTML page as
// written and the PDF as poppler reads it back.

#include "report/case_report.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "audit/trail.hpp"
#include "support/found_maker.hpp"
#include "support/pdf_checks.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::file;

// The digests are filler of the real hex lengths (32, 40 and 64 digits), each from its own letter,
// so an expected fragment such as "SHA-1 bbb..." fails if the report swaps two digests or cuts one
// short.
RecoveredFile recovered(const std::string& path, uint64_t size) {
  RecoveredFile r;
  r.path = path;
  r.size = size;
  r.md5 = std::string(32, 'a');
  r.sha1 = std::string(40, 'b');
  r.sha256 = std::string(64, 'c');
  return r;
}

// A trail of three good entries and a fourth whose content was altered.
ReportAudit trail_broken_after_three(const test::TempDir& dir) {
  // The trail is written through audit_append, so the entries are chained as real ones are, and
  // only then damaged as plain text. The loop numbers the entries from 0, which makes the fourth
  // one n = 3.
  const auto path = dir / "trilha.jsonl";
  const AuditStamp stamp{"2024-01-01T00:00:00Z", "u", "h", std::nullopt};
  for (int i = 0; i < 4; ++i) audit_append(path, "passo", nlohmann::json{{"n", i}}, stamp);
  std::string text = test::read_text(path);
  // Searching from the end hits the last entry even if the same text occurs earlier. If the
  // pattern is not found, replace throws out_of_range at npos, so the test stops instead of going
  // on with an intact trail.
  const size_t last = text.rfind("\"n\":3");
  // Five characters replace five, so the line stays valid JSON of the same length and only the
  // value differs from what was hashed.
  text.replace(last, 5, "\"n\":9");
  test::write_text(path, text);
  const AuditCheck check = audit_verify(path);
  // The report gets the outcome of the real check, not made-up numbers: the case using this
  // expects 3 entries, those before the altered one, and the broken-chain text.
  return ReportAudit{check.last_hash, check.entries, check.intact};
}

// One row of the table test. setup edits a nearly blank input and may use the temporary directory;
// files must go into the separate vector, because the loop assigns in.found after setup and would
// overwrite anything put there directly.
struct Case {
  std::string name;
  std::function<void(ReportInput&, std::vector<Found>&, const test::TempDir&)> setup;
  // HTML fragments are matched byte for byte, tags included, so many of them also pin the order of
  // neighbouring cells. PDF fragments are plain text and pin only wording.
  std::vector<std::string> html_has;     // fragments of the page
  std::vector<std::string> html_lacks;
  std::vector<std::string> pdf_has;      // text poppler reads from the PDF
  std::vector<std::string> pdf_lacks;
};

TEST(CaseReport, SectionsRowsAndLimitsInBothRenderings) {
  // The first case sets the baseline: identification rows stay and say "não informado", and the
  // type row stays with an empty cell, while the notes, start time, audit trail, partition and
  // recovery parts must vanish altogether. Later cases switch these parts on one or a few at a
  // time.
  const std::vector<Case> cases = {
      {"empty case",
       [](ReportInput&, std::vector<Found>&, const test::TempDir&) {},
       {"<tr><td>Número do caso</td><td>não informado</td></tr>",
        "<tr><td>Responsável pelo exame</td><td>não informado</td></tr>",
        "<tr><td>Organização</td><td>não informado</td></tr>",
        "<tr><td>Arquivos encontrados</td><td><b>0</b> (0 B)</td></tr>", "<tr><td>Por tipo</td><td></td></tr>",
        "<h2>Relação de arquivos encontrados</h2><table><tr><th>Nome</th>",
        "<tr><td>Duração da varredura</td><td>0.0 s</td></tr>"},
       {"Observações", "Início da varredura", "Trilha de auditoria", "Partições", "Tamanho</td><td>",
        "Arquivos recuperados"},
       {"Número do caso", "não informado", "Relação de arquivos encontrados", "0 (0 B)"},
       {"Observações", "Partições", "Trilha de auditoria"}},
      {"no hashes, no layout, a start time",
       [](ReportInput& in, std::vector<Found>&, const test::TempDir&) {
         // 1709647629 is 19787 whole days plus 50829 seconds, which gives 05/03/2024 14:07:09 in
         // UTC. The expected text would differ if the report used the machine's time zone.
         in.started = 1709647629;
         // The line break inside the notes must become a br tag in the page; the PDF check looks
         // for the two lines separately, so it does not depend on how they are joined.
         in.case_info = {"C-1", "Ana", "Org", "linha 1\nlinha 2"};
       },
       {"<td class=\"mut\">não calculado nesta sessão (use <span class=\"mono\">zelto hash</span> ou <span "
        "class=\"mono\">zelto image</span>)</td>",
        "<tr><td>Início da varredura</td><td>05/03/2024 14:07:09 (UTC)</td></tr>",
        "<tr><td>Observações</td><td>linha 1<br>linha 2</td></tr>"},
       {"Tabela de partições", "<h2>Partições</h2>"},
       {"não calculado nesta sessão (use zelto hash ou zelto image)", "05/03/2024 14:07:09 (UTC)", "linha 1",
        "linha 2"},
       {"Tabela de partições"}},
      {"hashes and a layout with a lost encrypted partition and a gap",
       [](ReportInput& in, std::vector<Found>&, const test::TempDir&) {
         // Setting the hashes must also remove the "não calculado" hint, which is why that text is
         // in both lists of absent fragments.
         in.hashes = Hashes{std::string(32, '1'), std::string(40, '2'), std::string(64, '3')};
         DiskLayout l;
         // 1536 / 1024 = 1.5, and the disk size is shown both rounded and in exact bytes. Starts
         // are printed as raw numbers, lengths as rounded sizes.
         l.size = 1536;
         l.table = "gpt";
         PartInfo p;
         p.start = 1048576;
         p.len = 1024;
         p.fs = FsKind::Luks;
         // The lost flag and the encryption name share one remarks cell, joined by a semicolon, so
         // setting both tests the joined form.
         p.lost = true;
         p.encrypted = "LUKS";
         p.label = "dados";
         l.partitions = {p};
         // A gap appears as a row of the partition table with "-" for its number and empty label
         // and remarks. Its length of 1023 is one below the step to KB, so it must stay in bytes.
         l.gaps = {Gap{4096, 1023}};
         in.layout = l;
         in.options.mode = ScanMode::Quick;
         // The flag is set on purpose with a quick scan: the mode text must not mention areas in
         // use here, while the deep scan in the next case must.
         in.options.include_allocated = true;
       },
       {"<tr><td>Tamanho</td><td>1.5 KB (1536 bytes)</td></tr><tr><td>Tabela de partições</td><td>GPT</td></tr>",
        "MD5 " + std::string(32, '1') + "<br>SHA-1 " + std::string(40, '2') + "<br>SHA-256 " + std::string(64, '3'),
        "<tr><td>1</td><td>LUKS</td><td class=\"n\">1048576</td><td class=\"n\">1.0 KB</td><td>dados</td><td>encontrada "
        "por varredura; cifrada (LUKS), não examinada</td></tr>",
        "<tr><td>-</td><td>espaço não particionado</td><td class=\"n\">4096</td><td class=\"n\">1023 "
        "B</td><td></td><td></td></tr>",
        "<tr><td>Modo</td><td>rápida (metadados)</td></tr>"},
       {"não calculado", "incluindo áreas em uso"},
       {"1.5 KB (1536 bytes)", "GPT", "SHA-256", std::string(64, '3'), "encontrada por varredura; cifrada (LUKS),",
        "espaço não", "1023 B", "rápida (metadados)"},
       {"não calculado", "incluindo áreas em uso"}},
      // A disk without a partition table is named in words, never by the
      // layout's code; a deep scan that carved the areas in use says so.
      {"no partition table, a deep scan of the areas in use",
       [](ReportInput& in, std::vector<Found>&, const test::TempDir&) {
         DiskLayout l;
         l.size = 4096;
         // Codes such as "gpt" are shown in capitals, so treating "none" the same way would print
         // NONE. Both spellings are therefore barred from the page.
         l.table = "none";
         in.layout = l;
         in.options.mode = ScanMode::Deep;
         in.options.include_allocated = true;
       },
       {"<tr><td>Tabela de partições</td><td>nenhuma</td></tr>",
        "<tr><td>Modo</td><td>profunda (metadados + assinatura), incluindo áreas em uso</td></tr>"},
       {"NONE", ">none<"},
       {"nenhuma", "profunda (metadados + assinatura), incluindo áreas em uso"},
       {"NONE"}},
      {"an MBR disk", [](ReportInput& in, std::vector<Found>&, const test::TempDir&) {
         DiskLayout l;
         l.size = 4096;
         l.table = "mbr";
         in.layout = l;
       },
       {"<tr><td>Tabela de partições</td><td>MBR</td></tr>"},
       {">mbr<"},
       {"MBR"},
       {}},
      {"trail broken after 3 entries",
       [](ReportInput& in, std::vector<Found>&, const test::TempDir& dir) { in.audit = trail_broken_after_three(dir); },
       {"<h2>Trilha de auditoria</h2><table class=\"kv\"><tr><td>Entradas</td><td>3</td></tr><tr><td>Encadeamento</"
        "td><td>QUEBRADO: confira com zelto audit --verify</td></tr>"},
       {"íntegro"},
       {"Trilha de auditoria", "QUEBRADO: confira com zelto audit --verify"},
       {}},
      {"sizes 1023, 1024 and 1536, all counted in the summary",
       [](ReportInput&, std::vector<Found>& found, const test::TempDir&) {
         // The sizes add up to 3583 bytes, shown as 3.5 KB. Times 0 and -1 are real moments on
         // either side of the epoch and must be printed, while the second file has no times and
         // gets empty cells. The third sets no confidence and counts as low. Audio comes first
         // here but last in the type line, so that line does not follow the order of the files.
         found = {file(1).sized(1023).conf(Confidence::High).cat(Category::Audio).modified(0).created(-1),
                  file(2).sized(1024).conf(Confidence::Medium).cat(Category::Database),
                  file(3).sized(1536).cat(Category::Image)};
       },
       {"<td class=\"n\">1023 B</td><td>1970-01-01 00:00:00</td><td>1969-12-31 23:59:59</td>",
        "<td class=\"n\">1.0 KB</td><td></td><td></td>", "<td class=\"n\">1.5 KB</td>",
        "<tr><td>Arquivos encontrados</td><td><b>3</b> (3.5 KB)</td></tr>",
        "<span class=\"pill alta\">alta 1</span> <span class=\"pill media\">média 1</span> <span class=\"pill "
        "baixa\">baixa 1</span>",
        "<tr><td>Por tipo</td><td>Bancos de dados: 1 · Fotos: 1 · Áudio: 1</td></tr>"},
       {"Mostrando os primeiros"},
       // (pdftotext writes each run of spaces as one)
       {"1023 B", "1.0 KB", "1.5 KB", "3 (3.5 KB)", "alta 1 · média 1 · baixa 1",
        "Bancos de dados: 1 · Fotos: 1 · Áudio: 1"},
       {"Mostrando os primeiros"}},
      {"a recovery with 2 failures and one without",
       [](ReportInput& in, std::vector<Found>&, const test::TempDir&) {
         RecoverReport a;
         a.destination = "/mnt/dest";
         a.recovered = {recovered("Fotos/a.jpg", 2048)};
         a.failed = {{7, "erro"}, {8, "erro"}};
         a.total_bytes = 2048;
         // The copy keeps the recovered file and the total, so the two recoveries differ only in
         // destination and failures. The page fragment for the second ends in a closing p tag
         // right after the size, which proves that no failure count is printed.
         RecoverReport b = a;
         b.destination = "/mnt/outro";
         b.failed.clear();
         in.recoveries = {a, b};
       },
       {"<h2>Arquivos recuperados (integridade)</h2><p>Destino: <span class=\"mono\">/mnt/dest</span>, 1 arquivo(s), "
        "2.0 KB, 2 falha(s)</p>",
        "<p>Destino: <span class=\"mono\">/mnt/outro</span>, 1 arquivo(s), 2.0 KB</p>",
        "<tr><td class=\"mono\">Fotos/a.jpg</td><td class=\"n\">2.0 KB</td><td class=\"mono\">MD5 " +
            std::string(32, 'a') + "<br>SHA-1 " + std::string(40, 'b') + "<br>SHA-256 " + std::string(64, 'c') +
            "</td></tr>"},
       {},
       {"Destino: /mnt/dest, 1 arquivo(s), 2.0 KB, 2 falha(s)", "Destino: /mnt/outro, 1 arquivo(s), 2.0 KB",
        "Fotos/a.jpg", std::string(64, 'c')},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's trail and PDF from reaching the next.
    test::TempDir dir;
    std::vector<Found> found;
    ReportInput in;
    in.source = "/dev/sdb";
    // A fixed report time keeps the output independent of the clock.
    in.now = 1709647629;
    c.setup(in, found, dir);
    in.found = found;
    const std::string html = html_report(in);
    for (const auto& s : c.html_has) EXPECT_NE(html.find(s), std::string::npos) << s;
    for (const auto& s : c.html_lacks) EXPECT_EQ(html.find(s), std::string::npos) << s;
    const auto pdf = dir / "r.pdf";
    test::write_text(pdf, pdf_report(in));
    // The structure is checked before the text is extracted, so a malformed file is reported as
    // such and not just as missing text.
    test::check_pdf_structure(pdf);
    const std::string text = test::pdf_text_of(pdf);
    for (const auto& s : c.pdf_has) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.pdf_lacks) EXPECT_EQ(text.find(s), std::string::npos) << s;
  }
}

// Over 20000 files: the lists stop at 20000 rows, the summary counts all.
TEST(CaseReport, TwentyThousandAndOneFiles) {
  std::vector<Found> found;
  // Numbering from 1 makes the name equal the row position: n20000 is the last row kept and n20001
  // the first dropped. At one byte each, 20001 / 1024 gives the 19.5 KB of the summary, so the
  // total also covers the file that is not listed.
  for (uint64_t i = 1; i <= 20001; ++i) found.push_back(file(i).named("n" + std::to_string(i)).sized(1));
  ReportInput in;
  in.found = found;
  in.now = 0;
  const std::string html = html_report(in);
  EXPECT_NE(html.find("<div class=\"note\">Mostrando os primeiros 20000 de 20001. Use a exportação CSV para a lista "
                      "completa.</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<b>20001</b> (19.5 KB)"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>n20000</td>"), std::string::npos);
  EXPECT_EQ(html.find("<tr><td>n20001</td>"), std::string::npos);
  test::TempDir dir;
  const auto pdf = dir / "r.pdf";
  test::write_text(pdf, pdf_report(in));
  test::check_pdf_structure(pdf);
  const auto info = test::pdf_info(pdf);
  const std::string text = test::pdf_text_of(pdf);
  EXPECT_NE(text.find("Mostrando os primeiros 20000 de 20001."), std::string::npos);
  EXPECT_NE(text.find("20001 (19.5 KB)"), std::string::npos);
  // The line end after the name makes the match cover the whole name, as the closing td does in
  // the page.
  EXPECT_NE(text.find("n20000\n"), std::string::npos);
  EXPECT_EQ(text.find("n20001\n"), std::string::npos);
  // The footers count the final number of pages.
  EXPECT_NE(text.find("página " + std::to_string(info.pages) + " de " + std::to_string(info.pages)),
            std::string::npos);
  // A total that is one too high would show up on the first page, so that footer is ruled out too.
  EXPECT_EQ(text.find("página 1 de " + std::to_string(info.pages + 1)), std::string::npos);
}

}  // namespace
}  // namespace zelto
