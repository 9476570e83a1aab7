// `zelto audit`, `zelto hash` and `zelto image` run as their own processes,
// as an examiner's script runs them: hashes against md5sum, sha1sum and
// sha256sum, E01 images against ewfverify and ewfinfo, the trail's last hash
// against sha256sum, a tampered trail, the usage errors, progress only on a
// terminal, files handed to the invoking user, and the reports' advice
// naming commands that exist.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/head.hpp"
#include "audit/trail.hpp"
#include "device/smart.hpp"
#include "report/case_report.hpp"
#include "source/binary.hpp"
#include "support/tool_fixtures.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the zelto program with `args` and these variables added to the
// environment (an empty value unsets the variable); standard input is
// /dev/null.
CommandRun run_zelto(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_text = {(test::build_dir() / "zelto-cli/zelto").string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null_in}) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  CommandRun r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A configuration folder of the test's own, where the trail goes.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir / "origem com espaço.img";
    // 3 MiB and nine sectors of varied bytes: not a whole chunk of any writer.
    Bytes bytes = test::random_bytes(3 * test::MiB + 9 * 512, 72);
    const std::string text = "texto do disco de teste";
    std::copy(text.begin(), text.end(), bytes.begin() + 5000);
    test::write_file(source_, bytes);
  }
  std::map<std::string, std::string> env() const {
    // No locale: the texts are Portuguese, whatever the caller's is.
    return {{"ZELTO_CONFIG_DIR", (dir / "cfg").string()}, {"ZELTO_AUDIT_LOG", ""}, {"ZELTO_EXAMINER", ""},
            {"ZELTO_SIGNING_KEY", ""},
            {"SUDO_UID", ""}, {"SUDO_USER", ""}, {"PKEXEC_UID", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""},
            {"LANG", ""}};
  }
  CommandRun zelto(const std::vector<std::string>& args) const { return run_zelto(args, env()); }
  fs::path trail() const { return dir / "cfg" / "auditoria.jsonl"; }
  std::vector<Json> entries() const {
    std::vector<Json> out;
    for (const std::string& line : lines_of(test::read_text(trail()))) out.push_back(Json::parse(line));
    return out;
  }
  // The three lines md5sum, sha1sum and sha256sum print for `file`.
  static std::string tool_lines(const fs::path& file) {
    std::string out;
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) out += test::run(std::string(tool) + " " + test::shell_quoted(file));
    return out;
  }

  test::TempDir dir;
  fs::path source_;
};

TEST_F(Commands, HashPrintsWhatTheCoreutilsPrintAndRecordsIt) {
  const CommandRun r = zelto({"hash", source_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tool_lines(source_));
  // Standard error is no terminal here: no progress line.
  EXPECT_EQ(r.err, "");
  const std::vector<Json> trail = entries();
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0]["action"], "hash.finish");
  const std::vector<std::string> sums = lines_of(r.out);
  EXPECT_EQ(trail[0]["detail"], (Json{{"source", source_.string()},
                                      {"bytes", fs::file_size(source_)},
                                      {"md5", first_word(sums[0])},
                                      {"sha1", first_word(sums[1])},
                                      {"sha256", first_word(sums[2])}}));
}

// An E01 set stores the digests of its acquisition: `zelto hash` says on
// standard error whether they match what it computed, and fails when they do
// not (a file of the set taken from another acquisition; ewfverify says
// FAILURE of the same set).
TEST_F(Commands, HashSaysWhetherTheStoredDigestsMatch) {
  test::require_tool("ewfverify");
  const fs::path folder = test::ewf_acquisitions();
  const std::string stored = "(MD5 " + first_word(test::run("md5sum '" + (folder / "a.raw").string() + "'")) +
                             ", SHA-1 " + first_word(test::run("sha1sum '" + (folder / "a.raw").string() + "'")) + ")";
  const CommandRun whole = zelto({"hash", (folder / "whole" / "img.E01").string()});
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.err, "zelto hash: hashes gravados na imagem: confere " + stored + "\n");
  EXPECT_EQ(lines_of(whole.out)[0], first_word(test::run("md5sum '" + (folder / "a.raw").string() + "'")) + "  " +
                                        (folder / "whole" / "img.E01").string());
  const std::string swapped = (folder / "swapped" / "img.E01").string();
  EXPECT_NE(test::run("ewfverify -q '" + swapped + "' 2>&1 || true").find("FAILURE"), std::string::npos);
  const CommandRun r = zelto({"hash", swapped});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelto hash: hashes gravados na imagem: não confere " + stored + "\n");
  EXPECT_EQ(lines_of(r.out).size(), 3u);
  EXPECT_EQ(entries().back()["detail"]["stored_check"], "não confere");
}

// Every format, with the case metadata where the format stores it: the
// printed hashes are the source's, the map file beside the image says the
// same, ewfverify and ewfinfo read the E01 set, and `zelto hash` of each
// image (the core's readers) gives the source's digests back.
TEST_F(Commands, ImageInEachFormatHoldsTheSource) {
  for (const char* tool : {"ewfverify", "ewfinfo"}) test::require_tool(tool);
  const std::vector<std::string> want = lines_of(tool_lines(source_));
  struct Case {
    const char* format;
    std::vector<std::string> options;
    const char* dest;   // as given
    const char* image;  // as written
    const char* map;
  };
  const Case cases[] = {
      {"raw", {}, "copia.img", "copia.img", "copia.map.json"},
      {"e01", {"--case", "2024/17", "--examiner", "Ana Perita", "--evidence", "E-3", "--segment-mib", "1"},
       "prova.e01", "prova.E01", "prova.map.json"},
      {"aff4", {"--case", "2024/18", "--examiner", "Bruno"}, "prova4.img", "prova4.aff4", "prova4.map.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<std::string> args = {"image", source_.string(), (dir / c.dest).string(), "--format", c.format};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CommandRun r = zelto(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_EQ(out[0], "Imagem: " + (dir / c.image).string());
    EXPECT_EQ(out[1], "Mapa de erros: " + (dir / c.map).string());
    EXPECT_EQ(out[2].rfind("Bytes copiados: " + std::to_string(fs::file_size(source_)) + " (", 0), 0u) << out[2];
    EXPECT_EQ(out[3], "MD5: " + first_word(want[0]));
    EXPECT_EQ(out[4], "SHA-1: " + first_word(want[1]));
    EXPECT_EQ(out[5], "SHA-256: " + first_word(want[2]));
    EXPECT_EQ(out[6], "Trechos ilegíveis (gravados como zeros): 0");
    const Json map = Json::parse(test::read_text(dir / c.map));
    EXPECT_EQ(map["sha256"], first_word(want[2]));
    EXPECT_EQ(map["cancelled"], false);
    EXPECT_EQ(map["bad_ranges"], Json::array());
    // The core reads every image back to the source's bytes.
    const CommandRun back = zelto({"hash", (dir / c.image).string()});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(lines_of(back.out)[2], first_word(want[2]) + "  " + (dir / c.image).string());
  }
  EXPECT_EQ(test::read_file(dir / "copia.img"), test::read_file(source_));
  // One MiB segments: the set is E01, E02, E03, E04.
  EXPECT_TRUE(fs::exists(dir / "prova.E04"));
  // The tools align their values with tabs: a label, tabs, the value.
  auto has_field = [](const std::string& text, const std::string& label, const std::string& value) {
    return std::regex_search(text, std::regex("(^|\n)\t*" + label + ":\t+" + value + "\n"));
  };
  const std::string verify = test::run("ewfverify -q " + test::shell_quoted(dir / "prova.E01") + " 2>&1");
  EXPECT_TRUE(has_field(verify, "MD5 hash calculated over data", first_word(want[0]))) << verify;
  const std::string info = test::run("ewfinfo " + test::shell_quoted(dir / "prova.E01"));
  EXPECT_TRUE(has_field(info, "Case number", "2024/17")) << info;
  EXPECT_TRUE(has_field(info, "Examiner name", "Ana Perita")) << info;
  EXPECT_TRUE(has_field(info, "Evidence number", "E-3")) << info;
  // image.start and image.finish of each, and the hashing of each image.
  std::vector<std::string> actions;
  for (const Json& e : entries()) actions.push_back(e["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"image.start", "image.finish", "hash.finish", "image.start",
                                               "image.finish", "hash.finish", "image.start", "image.finish",
                                               "hash.finish"}));
  EXPECT_EQ(entries()[3]["detail"], (Json{{"source", source_.string()},
                                          {"destination", (dir / "prova.e01").string()},
                                          {"format", "E01"}}));
}

TEST_F(Commands, UsageAndFailuresExitWithTheirStatus) {
  test::write_text(dir / "existe.img", "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  const std::string src = source_.string();
  const Case cases[] = {
      {"no command", {}, 2, "uso: zelto serve|ui [--port N]\n"},
      {"unknown command", {"formatar"}, 2, "uso: zelto serve|ui [--port N]\n"},
      {"hash without a source", {"hash"}, 2, "zelto hash: informe a ORIGEM\n"},
      {"hash of two sources", {"hash", src, src}, 2, "zelto hash: uma ORIGEM só\n"},
      {"hash of a missing file", {"hash", (dir / "nada.img").string()}, 1,
       "zelto hash: Não foi possível abrir " + (dir / "nada.img").string()},
      {"hash with an option", {"hash", "--fast", src}, 2, "zelto hash: opção desconhecida: --fast\n"},
      {"image without a destination", {"image", src}, 2, "zelto image: informe a ORIGEM e o DESTINO\n"},
      {"image to an existing file", {"image", src, (dir / "existe.img").string()}, 1,
       "zelto image: não foi possível criar " + (dir / "existe.img").string() +
           ": File exists (os error 17) (o arquivo não pode existir)\n"},
      // Where the file cannot be made for another reason, the reason alone.
      {"image where no file can be made", {"image", src, "/proc/zelto-nao-existe.img"}, 1,
       "zelto image: não foi possível criar /proc/zelto-nao-existe.img: No such file or directory (os error 2)\n"},
      {"image into a folder that cannot be made", {"image", src, "/proc/zelto-nao-existe/a.img"}, 1,
       "zelto image: erro de E/S: No such file or directory (os error 2)\n"},
      {"an unknown format", {"image", src, (dir / "a.img").string(), "--format", "vmdk"}, 2,
       "zelto image: formato desconhecido: vmdk (raw, e01 ou aff4)\n"},
      {"a case number for a raw image", {"image", src, (dir / "a.img").string(), "--case", "1"}, 2,
       "zelto image: --case não se aplica ao formato raw\n"},
      {"a description for AFF4", {"image", src, (dir / "a.img").string(), "--format=aff4", "--description", "x"}, 2,
       "zelto image: --description não se aplica ao formato aff4\n"},
      {"a compression above 9", {"image", src, (dir / "a.img").string(), "--format", "e01", "--compression", "10"}, 2,
       "zelto image: --compression grande demais: 10\n"},
      {"a format without its value", {"image", src, (dir / "a.img").string(), "--format"}, 2,
       "zelto image: falta o valor de --format\n"},
      {"a format given twice", {"image", src, (dir / "a.img").string(), "--format", "raw", "--format", "e01"}, 2,
       "zelto image: --format dada mais de uma vez\n"},
      {"audit without --verify", {"audit"}, 2, "zelto audit: informe --verify\n"},
      {"a trail that does not exist", {"audit", "--verify", (dir / "nada.jsonl").string()}, 2,
       "zelto audit: " + (dir / "nada.jsonl").string() + " não existe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun r = zelto(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written: no image, no map, the existing file as it was, no
  // audit entry (a refused destination is refused before image.start).
  EXPECT_FALSE(fs::exists(dir / "a.img"));
  EXPECT_FALSE(fs::exists(dir / "a.map.json"));
  EXPECT_EQ(test::read_text(dir / "existe.img"), "x");
  std::vector<std::string> actions;
  if (fs::exists(trail()))
    for (const Json& e : entries()) actions.push_back(e["action"]);
  // The existing file and the name /proc would not take: refused by the writer.
  EXPECT_EQ(actions, (std::vector<std::string>{"image.start", "image.start"}));
}

// The trail the commands wrote verifies; its last hash is the SHA-256 that
// sha256sum gives of the previous hash, a line feed and the entry's text.
// Edited or removed entries are named with their reason, from the
// configuration folder's trail or a file given.
TEST_F(Commands, AuditVerifyNamesTheFirstBrokenEntry) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(zelto({"hash", source_.string()}).status, 0);
  const CommandRun ok = zelto({"audit", "--verify"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::vector<std::string> stored = lines_of(test::read_text(trail()));
  ASSERT_EQ(stored.size(), 3u);
  const std::string last = stored.back();
  const size_t cut = last.rfind(",\"hash\":\"");
  test::write_text(dir / "hashed", Json::parse(stored[1])["hash"].get<std::string>() + "\n" + last.substr(0, cut) + "}");
  const std::string oracle = first_word(test::run("sha256sum " + test::shell_quoted(dir / "hashed")));
  EXPECT_EQ(ok.out, "Trilha: " + trail().string() + "\nEntradas conferidas: 3\nHash da última entrada: " + oracle +
                        "\nEncadeamento: íntegro\nFim da trilha: não comprovado: não há cabeça assinada (nenhuma "
                        "chave de assinatura); entradas tiradas do fim ou um fim refeito não seriam notados\n");

  struct Case {
    const char* name;
    std::string text;
    std::string verdict;
  };
  std::string edited = stored[1];
  edited.replace(edited.find("\"bytes\":"), 8, "\"bytes\": ");
  const Case cases[] = {
      {"an edited entry", stored[0] + "\n" + edited + "\n" + stored[2] + "\n",
       "Encadeamento: QUEBRADO na entrada 2: conteúdo alterado (o hash não confere)\n"},
      {"a removed entry", stored[0] + "\n" + stored[2] + "\n",
       "Encadeamento: QUEBRADO na entrada 2: numeração fora de ordem (entrada removida ou inserida)\n"},
      {"a line that is no entry", stored[0] + "\n{\"seq\":2}\n" + stored[2] + "\n",
       "Encadeamento: QUEBRADO na entrada 2: linha ilegível\n"},
  };
  const std::string first_hash = Json::parse(stored[0])["hash"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir / "copia.jsonl", c.text);
    const CommandRun r = zelto({"audit", "--verify", (dir / "copia.jsonl").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Trilha: " + (dir / "copia.jsonl").string() + "\nEntradas conferidas: 1\nHash da última entrada: " +
                         first_hash + "\n" + c.verdict);
  }
  // The configuration folder's own trail, tampered with in place.
  test::write_text(trail(), cases[0].text);
  const CommandRun broken = zelto({"audit", "--verify"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find(cases[0].verdict), std::string::npos) << broken.out;
  // ZELTO_AUDIT_LOG names the trail as it does for every append.
  auto vars = env();
  vars["ZELTO_AUDIT_LOG"] = (dir / "copia.jsonl").string();
  EXPECT_EQ(run_zelto({"audit", "--verify"}, vars).out.rfind("Trilha: " + (dir / "copia.jsonl").string() + "\n", 0), 0u);
}

// The line a writer that knows the chain but not the key would append after
// `last` (or put in its place, as `seq`): the next seq, the previous hash,
// and the hash sha256sum gives of them.
std::string chained_line(const std::string& last, uint64_t seq, const std::string& prev, const std::string& edit) {
  Json e = Json::parse(last);
  std::string line = last;
  line.replace(line.find("{\"seq\":"), 7 + std::to_string(e["seq"].get<uint64_t>()).size(),
               "{\"seq\":" + std::to_string(seq));
  const size_t at = line.find("\"prev\":\"") + 8;
  line.replace(at, 64, prev);
  if (!edit.empty()) line.replace(line.find("\"bytes\":"), 8, edit);
  const std::string hashed = line.substr(0, line.rfind(",\"hash\":\"")) + "}";
  test::TempDir t;
  test::write_text(t / "in", prev + "\n" + hashed);
  const std::string hash = first_word(test::run("sha256sum " + test::shell_quoted(t / "in")));
  return hashed.substr(0, hashed.size() - 1) + ",\"hash\":\"" + hash + "\"}";
}

// With a signing key, the trail's signed head proves its end: a cut below
// it, an emptied trail, a line appended with its chain recomputed, an end
// rewritten and chained again, a head edited or signed by another key, or a
// head removed are each named and fail; a manifest's recorded head does the
// same for the trail at its time. Without a key, the end is said to be not
// proven.
TEST_F(Commands, AuditVerifyHoldsTheTrailToItsSignedHeadAndManifests) {
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  fs::create_directories(dir / "cfg");
  test::write_text(dir / "cfg" / "assinatura.key", "zelto-ed25519-seed-v1\n" + seed + "\n");
  // Three entries as the commands append them, with the key in place.
  const Environment writer({{"ZELTO_CONFIG_DIR", (dir / "cfg").string()}}, ::geteuid());
  for (int i = 0; i < 3; ++i)
    audit_append(trail(), "hash.finish", Json{{"bytes", 1000 + i}, {"source", source_.string()}}, writer);
  const std::vector<std::string> lines = lines_of(test::read_text(trail()));
  ASSERT_EQ(lines.size(), 3u);
  const std::string head = test::read_text(dir / "cfg" / "auditoria.jsonl.cabeca.json");
  const Json h = Json::parse(head);
  EXPECT_EQ(h["entradas"], 3);
  EXPECT_EQ(h["ultimo_hash"], Json::parse(lines[2])["hash"]);
  const std::string fp = h["impressao_digital"];
  const std::string signed_line = "Cabeça assinada: 3 entradas, assinada em " + h["assinado_em"].get<std::string>() +
                                  " pela chave " + fp + ": ";
  std::vector<std::string> hashes;
  for (const std::string& l : lines) hashes.push_back(Json::parse(l)["hash"]);

  // Another key's head for the trail cut to two entries.
  const SigningKey other(std::span<const uint8_t, 32>(hex_decode(std::string(64, '3'))->data(), 32));
  const SignedAuditHead forged = sign_audit_head(other, AuditHead{2, hashes[1]}, 1700000000);
  Json edited = h;
  edited["entradas"] = 2;
  edited["ultimo_hash"] = hashes[1];

  const std::string two = lines[0] + "\n" + lines[1] + "\n";
  const std::string three = two + lines[2] + "\n";
  struct Case {
    const char* name;
    std::string trail;
    std::optional<std::string> head;  // none: no head file
    int status;
    std::string tail;  // the output after the chain's line
  };
  const Case cases[] = {
      {"as written", three, head, 0, signed_line + "confere\nFim da trilha: comprovado pela cabeça assinada\n"},
      {"the last entry cut", two, head, 1,
       signed_line + "NÃO CONFERE: a trilha tem só 2: entradas tiradas do fim\n"},
      {"emptied", "", head, 1, signed_line + "NÃO CONFERE: a trilha tem só 0: entradas tiradas do fim\n"},
      {"a line appended, chained again", three + chained_line(lines[2], 4, hashes[2], "") + "\n", head, 1,
       signed_line + "confere\nFim da trilha: NÃO COMPROVADO: a entrada 4 vem depois da cabeça assinada "
                     "(gravadas sem a chave, ou acrescentadas por fora)\n"},
      {"the end rewritten, chained again", two + chained_line(lines[2], 3, hashes[1], "\"bytes\":1") + "\n", head, 1,
       signed_line + "NÃO CONFERE: a entrada 3 não tem o hash que a cabeça registra: trilha refeita\n"},
      {"the head edited to the cut", two, edited.dump(2), 1,
       "Cabeça assinada: INVÁLIDA (a assinatura não confere)\n"},
      {"the head signed by another key", two, audit_head_file_text(forged), 1,
       "Cabeça assinada: INVÁLIDA (assinada pela chave " + forged.fingerprint +
           ", não pela chave de assinatura em uso, " + fp + ")\n"},
      {"the head removed", two, std::nullopt, 1,
       "Fim da trilha: NÃO COMPROVADO: há uma chave de assinatura, mas não há cabeça assinada (" +
           (dir / "copia.jsonl.cabeca.json").string() +
           "): ela foi apagada, ou a chave foi posta depois da última entrada\n"},
      {"a head that is no head", three, "{}", 1,
       "Cabeça assinada: ILEGÍVEL (" + (dir / "copia.jsonl.cabeca.json").string() +
           ": cabeça da trilha ilegível)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir / "copia.jsonl", c.trail);
    fs::remove(dir / "copia.jsonl.cabeca.json");
    if (c.head) test::write_text(dir / "copia.jsonl.cabeca.json", *c.head);
    const CommandRun r = zelto({"audit", "--verify", (dir / "copia.jsonl").string()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const size_t chain = r.out.find("Encadeamento: íntegro\n");
    ASSERT_NE(chain, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(chain + 23), c.tail);
  }

  // Manifests: the head each records must be in the trail.
  const auto manifest = [&](const char* name, const Json& record) {
    const fs::path p = dir / name;
    test::write_text(p, Json{{"ferramenta", "Zeltó"}, {"trilha_auditoria", record}}.dump(2));
    return p.string();
  };
  const std::string at_two = manifest("m2.json", {{"caminho", "x"}, {"entradas", 2}, {"ultimo_hash", hashes[1]}});
  const std::string at_three = manifest("m3.json", {{"caminho", "x"}, {"entradas", 3}, {"ultimo_hash", hashes[2]}});
  const std::string none = manifest("antigo.json", nullptr);
  test::write_text(dir / "quebrado.json", "{\"trilha_auditoria\":");
  test::write_text(dir / "copia.jsonl", three);
  test::write_text(dir / "copia.jsonl.cabeca.json", head);
  CommandRun r = zelto({"audit", "--verify", (dir / "copia.jsonl").string(), "--manifest", at_two, "--manifest=" + at_three});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nManifesto " + at_two + ": registra 2 entradas: confere\nManifesto " + at_three +
                       ": registra 3 entradas: confere\n"),
            std::string::npos)
      << r.out;
  // Cut to two, the head gone and no key: the manifest still names the cut
  // (here in English).
  test::write_text(dir / "copia.jsonl", two);
  fs::remove(dir / "copia.jsonl.cabeca.json");
  auto no_key = env();
  no_key["ZELTO_SIGNING_KEY"] = (dir / "sem-chave").string();
  no_key["LANG"] = "en_US.UTF-8";
  r = run_zelto({"audit", "--verify", (dir / "copia.jsonl").string(), "--manifest", at_three, "--manifest", at_two},
                no_key);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Chain: intact\nManifest " + at_three +
                       ": records 3 entries: DOES NOT MATCH: the trail has only 2: entries cut from the end\nManifest " +
                       at_two + ": records 2 entries: matches\n"
                       "End of the trail: not proven: there is no signed head (no signing key); entries cut from "
                       "the end or a rewritten end would go unnoticed\n"),
            std::string::npos)
      << r.out;
  // A manifest that records no head, or is no manifest: refused before any
  // verdict.
  r = zelto({"audit", "--verify", (dir / "copia.jsonl").string(), "--manifest", none});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelto audit: " + none +
                       ": não registra a cabeça da trilha de auditoria (manifesto de uma versão anterior?)\n");
  EXPECT_EQ(r.out, "");
  r = zelto({"audit", "--verify", (dir / "copia.jsonl").string(), "--manifest", (dir / "quebrado.json").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelto audit: " + (dir / "quebrado.json").string() + ": manifesto ilegível\n");
}

// Progress is one line rewritten in place on a terminal (script(1) gives the
// command one), and cleared before the results; a pipe gets none.
TEST_F(Commands, ProgressOnlyOnATerminal) {
  test::require_tool("script");
  // Large enough (sparse) for the hashing to outlast a few polls.
  const fs::path big = dir / "grande.img";
  test::run("truncate -s 256M " + test::shell_quoted(big));
  std::string command = "ZELTO_CONFIG_DIR=" + test::shell_quoted(dir / "cfg") + " " +
                        test::shell_quoted(test::build_dir() / "zelto-cli/zelto") + " hash " + test::shell_quoted(big);
  const std::string typescript = test::run("script -qec " + test::shell_quoted(command) + " /dev/null");
  EXPECT_TRUE(std::regex_search(typescript, std::regex("\rCalculando hashes da origem: [0-9]+% \\([0-9.]+ [KMG]?B de 256\\.0 MB\\)\x1b\\[K")))
      << typescript;
  // The line is cleared, then the results follow on lines of their own.
  const std::string sums = tool_lines(big);
  const size_t at = typescript.find(first_word(sums));
  ASSERT_NE(at, std::string::npos) << typescript;
  EXPECT_EQ(typescript.substr(at - 4, 4), "\r\x1b[K");
  const CommandRun piped = zelto({"hash", big.string()});
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, sums);
}

// Run as root for an invoking user (sudo), the image, its map file and the
// trail belong to that user, as the service's files do.
TEST_F(Commands, FilesForTheInvokingUserUnderSudo) {
  if (geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto vars = env();
  vars["SUDO_UID"] = std::to_string(nobody->pw_uid);
  fs::create_directories(dir / "sub");
  const CommandRun r = run_zelto({"image", source_.string(), (dir / "sub" / "dono.img").string()}, vars);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const fs::path& p : {dir / "sub" / "dono.img", dir / "sub" / "dono.map.json", trail()}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << p;
  }
}

// Under an English locale the command line speaks English: its own texts,
// and the core's as the page shows them in English; the results the
// examiner's scripts read (md5sum's lines) are the same in either language.
TEST_F(Commands, EnglishUnderAnEnglishLocale) {
  const std::string src = source_.string();
  const std::string missing = (dir / "nada.img").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> locale;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // the start of each
  };
  const std::map<std::string, std::string> en = {{"LANG", "en_US.UTF-8"}};
  const Case cases[] = {
      {"program help", en, {"--help"}, 0, "usage: zelto serve|ui [--port N]\n", ""},
      {"serve help", en, {"serve", "--help"}, 0, "usage: zelto serve [--port N]\n", ""},
      {"ui help", en, {"ui", "-h"}, 0, "usage: zelto ui [--port N]\n", ""},
      {"audit help", en, {"audit", "--help"}, 0, "usage: zelto audit --verify [FILE] [--manifest MANIFEST]...\n", ""},
      {"hash help", en, {"hash", "--help"}, 0, "usage: zelto hash SOURCE\n", ""},
      {"image help", en, {"image", "--help"}, 0, "usage: zelto image SOURCE DEST", ""},
      {"no command", en, {}, 2, "", "usage: zelto serve|ui [--port N]\n"},
      {"a port out of range", en, {"serve", "--port", "70000"}, 2, "",
       "zelto serve: --port too large: 70000\nUse zelto serve --help to see the help.\n"},
      {"a word too many", en, {"ui", "x"}, 2, "", "zelto ui: unexpected argument: x\n"},
      {"hash without a source", en, {"hash"}, 2, "", "zelto hash: give the SOURCE\n"},
      {"an unknown option", en, {"image", src, "b.img", "--fast"}, 2, "", "zelto image: unknown option: --fast\n"},
      {"the core's text", en, {"hash", missing}, 1, "", "zelto hash: Could not open " + missing + ": "},
      {"LC_MESSAGES over LANG", {{"LANG", "pt_BR.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, {"hash"}, 2, "",
       "zelto hash: give the SOURCE\n"},
      {"LC_ALL over both", {{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, {"hash"}, 2, "",
       "zelto hash: informe a ORIGEM\n"},
      {"another language", {{"LANG", "de_DE.UTF-8"}}, {"hash", missing}, 1, "",
       "zelto hash: Não foi possível abrir " + missing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = env();
    for (const auto& [k, v] : c.locale) vars[k] = v;
    const CommandRun r = run_zelto(c.args, vars);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.out.empty()) EXPECT_EQ(r.out, "");
    if (c.err.empty()) EXPECT_EQ(r.err, "");
  }

  // A whole run: the hashes as the coreutils print them, the audit check's
  // labels in English.
  auto vars = env();
  vars["LANG"] = "en_US.UTF-8";
  const CommandRun hashed = run_zelto({"hash", src}, vars);
  EXPECT_EQ(hashed.status, 0) << hashed.err;
  EXPECT_EQ(hashed.out, tool_lines(source_));
  const CommandRun audited = run_zelto({"audit", "--verify"}, vars);
  EXPECT_EQ(audited.status, 0) << audited.err;
  EXPECT_EQ(audited.out.rfind("Trail: " + trail().string() + "\nEntries verified: ", 0), 0u) << audited.out;
  EXPECT_NE(audited.out.find("\nChain: intact\n"), std::string::npos) << audited.out;
}

// Each command's help; and every command the reports and the failing-disk
// advice tell the examiner to run is one of them, with its option.
TEST_F(Commands, HelpOfEachCommandAndTheAdviceThatNamesThem) {
  for (const char* command : {"audit", "hash", "image", "serve", "ui"}) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(command) + " " + help);
      const CommandRun r = zelto({command, help});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.rfind(std::string("uso: zelto ") + command + " ", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  // Each option the command takes is listed in its help.
  EXPECT_NE(zelto({"serve", "--help"}).out.find("\n  --port N "), std::string::npos);
  for (const char* option : {"--format", "--case", "--evidence", "--examiner", "--notes", "--description",
                             "--segment-mib", "--compression"})
    EXPECT_NE(zelto({"image", "--help"}).out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  EXPECT_NE(zelto({"audit", "--help"}).out.find("\n  --verify "), std::string::npos);
  const CommandRun top = zelto({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("zelto audit --verify"), std::string::npos);

  std::set<std::string> named;
  const std::regex command("zelto ([a-z]+)( --[a-z]+)?");
  for (std::string_view advice : {kHashHint, kChainBroken, kImageAdvice}) {
    const std::string text(advice);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), command); it != std::sregex_iterator(); ++it) {
      const std::string word = (*it)[1];
      const std::string option = (*it)[2].str();
      named.insert(word + option);
      const CommandRun help = zelto({word, "--help"});
      EXPECT_EQ(help.status, 0) << word;
      if (!option.empty()) EXPECT_NE(help.out.find("zelto " + word + option), std::string::npos) << help.out;
    }
  }
  EXPECT_EQ(named, (std::set<std::string>{"audit --verify", "hash", "image"}));
}

}  // namespace
}  // namespace zelto
