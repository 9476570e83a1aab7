/*
 * Carries out the audit, hash and image commands and reads the arguments of serve and ui.
 * run_command installs the signal handlers, then calls the command's function, which parses its
 * words with parse_arguments; a UsageError that comes back ends in status 2, a CoreError in 1.
 * hash and image each start a job in a Service of their own, wait for it through ended and
 * wait_for, and print the report the job leaves. audit starts no job: it collects the recorded
 * heads, checks the trail against them in one call and prints each finding as it judges it.
 * Results go to standard output, errors and progress to standard error.
 */
#include "commands.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "audit/head.hpp"
#include "audit/trail.hpp"
#include "cli_language.hpp"
#include "error/core_error.hpp"
#include "ewf/image_io.hpp"
#include "ewf/image_job.hpp"
#include "service/image_jobs.hpp"
#include "service/service.hpp"
#include "key/signing_key.hpp"
#include "text/human_size.hpp"

namespace zelto::cli {

namespace {

using Json = nlohmann::json;

// The exit statuses the help texts promise to scripts; a change here has to be made in those texts
// too.
constexpr int kDone = 0;
constexpr int kFailed = 1;
// Also what audit returns when a trail or a manifest cannot be read, so that 1 keeps meaning a
// trail that was checked and found at fault.
constexpr int kUsage = 2;
// The shell's convention for a program ended by a signal: 128 plus SIGINT's number, 2. A job
// stopped by SIGTERM gives the same status, as both signals set the same flag.
constexpr int kInterrupted = 130;

// Each help text exists in Portuguese and in English, as two constants that say chooses between.
// An option or a status changed in one has to be changed in the other.
constexpr const char* kAuditUsage = R"(uso: zelto audit --verify [ARQUIVO] [--manifest MANIFESTO]...

Confere a trilha de auditoria: a da pasta de configuração (ou a que
ZELTO_AUDIT_LOG indica), ou ARQUIVO. Cada entrada precisa ter o número
seguinte ao da anterior, continuar o hash dela e ter o hash do seu próprio
conteúdo. Mostra as entradas conferidas e o hash da última; numa trilha
quebrada, nomeia a primeira entrada com problema e o motivo.

O encadeamento sozinho não prova onde a trilha termina. Com uma chave de
assinatura, cada entrada gravada assina a cabeça da trilha (o número de
entradas e o hash da última) no arquivo ao lado dela, com o nome da trilha
seguido de .cabeca.json; a trilha precisa ter essa entrada com esse hash, e
nada depois dela. Cada manifesto de recuperação registra a cabeça da trilha
no seu momento, e com --manifest a trilha precisa ter também essa entrada.
Assim, entradas tiradas do fim, uma trilha esvaziada ou um fim refeito são
apontados. Sem cabeça assinada, diz que o fim da trilha não está comprovado.

  --verify               confere a trilha (obrigatório)
  --manifest MANIFESTO   confere também a cabeça da trilha que este
                         manifesto (zelto-manifesto.json) registra; pode
                         ser dado mais de uma vez
  -h, --help             mostra esta ajuda

Saída: 0 trilha íntegra; 1 trilha quebrada, cortada ou refeita, ou cabeça
assinada que não confere; 2 uso incorreto, trilha ou manifesto ilegível.
)";

constexpr const char* kHashUsage = R"(uso: zelto hash ORIGEM

Lê o disco ou a imagem inteira uma vez, somente para leitura, e escreve o
MD5, o SHA-1 e o SHA-256 do conteúdo, uma linha cada, como o md5sum:
"<hash>  ORIGEM". De uma imagem E01, AFF4, VMDK, VHD, VHDX, QCOW2 ou DMG,
os hashes são os do disco que ela guarda; de uma imagem E01 que guarda os
hashes da aquisição, diz também se eles conferem com os calculados
("confere" ou "não confere", na saída de erros). O resultado entra na
trilha de auditoria (hash.finish), como o cálculo feito pela interface.

  -h, --help   mostra esta ajuda

Saída: 0 hashes calculados; 1 a origem não abre, falhou na leitura (para
discos com defeito, use zelto image) ou não confere com os hashes gravados
na imagem; 2 uso incorreto; 130 interrompido (Ctrl+C).
)";

constexpr const char* kImageUsage = R"(uso: zelto image ORIGEM DESTINO [--format raw|e01|aff4] [opções]

Copia o disco ou a imagem inteira, somente para leitura, para uma imagem
forense nova, com MD5, SHA-1 e SHA-256 calculados na mesma passada e o mapa
de erros ao lado (o DESTINO com a extensão map.json). Setores ilegíveis são
gravados como zeros e listados no mapa. O DESTINO não pode existir nem ficar
no disco de origem. O início e o fim entram na trilha de auditoria
(image.start, image.finish).

  --format raw|e01|aff4   formato: imagem bruta (padrão), Expert Witness
                          (DESTINO.E01, .E02, …) ou AFF4 (DESTINO.aff4)
  --case TEXTO            número do caso (e01, aff4)
  --evidence TEXTO        número da evidência (e01, aff4)
  --examiner TEXTO        examinador (e01, aff4)
  --notes TEXTO           observações (e01, aff4)
  --description TEXTO     descrição da evidência (e01)
  --segment-mib N         tamanho de cada arquivo E01 em MiB; 0 grava um
                          arquivo só (padrão 1500)
  --compression N         nível de compressão zlib do E01, 0 a 9 (padrão 1)
  -h, --help              mostra esta ajuda

Saída: 0 imagem completa; 1 falha; 2 uso incorreto; 130 interrompida
(Ctrl+C: o que foi copiado fica, e o mapa diz que a cópia foi interrompida).
)";

constexpr const char* kProgramUsage = R"(uso: zelto serve|ui [--port N]
       zelto audit --verify [ARQUIVO] [--manifest MANIFESTO]...
       zelto hash ORIGEM
       zelto image ORIGEM DESTINO [--format raw|e01|aff4] [opções]
Use zelto COMANDO --help para ver a ajuda de cada comando.
)";

// The {} is filled by serve_arguments with the name the user typed, serve or ui. Both languages
// must keep it, as the replacement looks for it without checking that it was found.
constexpr const char* kServeUsage = R"(uso: zelto {} [--port N]

Abre a interface num navegador: escuta em 127.0.0.1 (só nesta máquina) e
escreve o endereço a abrir, com o token da sessão. Fica no ar até Ctrl+C
ou SIGTERM. zelto serve e zelto ui são o mesmo comando.

  --port N     porta, de 0 a 65535 (padrão 0: uma porta livre qualquer)
  -h, --help   mostra esta ajuda

Saída: 0 encerrado por Ctrl+C ou SIGTERM; 1 a porta não pôde ser usada; 2
uso incorreto.
)";

constexpr const char* kAuditUsageEn = R"(usage: zelto audit --verify [FILE] [--manifest MANIFEST]...

Verifies the audit trail: the configuration folder's own (or the one
ZELTO_AUDIT_LOG names), or FILE. Each entry must carry the number after the
previous one's, continue its hash and hold the hash of its own content.
Shows the entries verified and the last one's hash; in a broken trail,
names the first entry at fault and why.

The chain alone does not prove where the trail ends. With a signing key,
every entry written signs the trail's head (the number of entries and the
last one's hash) in the file beside it named after the trail followed by
.cabeca.json; the trail must hold that entry with that hash, and nothing
after it. Every recovery manifest records the trail's head at its time, and
with --manifest the trail must hold that entry too. So entries cut from the
end, an emptied trail or a rewritten end are named. Without a signed head,
it says that the end of the trail is not proven.

  --verify               verifies the trail (required)
  --manifest MANIFEST    also checks the trail's head this manifest
                         (zelto-manifesto.json) records; may be given more
                         than once
  -h, --help             shows this help

Exit status: 0 trail intact; 1 trail broken, cut or rewritten, or a signed
head that does not match; 2 wrong usage, or a trail or manifest that cannot
be read.
)";

constexpr const char* kHashUsageEn = R"(usage: zelto hash SOURCE

Reads the whole disk or image once, read-only, and writes the MD5, the
SHA-1 and the SHA-256 of its content, one line each, as md5sum does:
"<hash>  SOURCE". Of an E01, AFF4, VMDK, VHD, VHDX, QCOW2 or DMG image, the
hashes are those of the disk it holds. The result goes into the audit
trail (hash.finish), as the interface's hashing does.

  -h, --help   shows this help

Exit status: 0 hashes computed; 1 the source does not open or failed to
read (for failing disks, use zelto image); 2 wrong usage; 130 interrupted
(Ctrl+C).
)";

constexpr const char* kImageUsageEn = R"(usage: zelto image SOURCE DEST [--format raw|e01|aff4] [options]

Copies the whole disk or image, read-only, into a new forensic image, with
MD5, SHA-1 and SHA-256 computed in the same pass and the error map beside it
(DEST with the extension map.json). Unreadable sectors are written as zeros
and listed in the map. DEST must not exist nor lie on the source disk. The
start and the end go into the audit trail (image.start, image.finish).

  --format raw|e01|aff4   format: raw image (default), Expert Witness
                          (DEST.E01, .E02, …) or AFF4 (DEST.aff4)
  --case TEXT             case number (e01, aff4)
  --evidence TEXT         evidence number (e01, aff4)
  --examiner TEXT         examiner (e01, aff4)
  --notes TEXT            notes (e01, aff4)
  --description TEXT      evidence description (e01)
  --segment-mib N         size of each E01 file in MiB; 0 writes a single
                          file (default 1500)
  --compression N         E01 zlib compression level, 0 to 9 (default 1)
  -h, --help              shows this help

Exit status: 0 image complete; 1 failure; 2 wrong usage; 130 interrupted
(Ctrl+C: what was copied stays, and the map says the copy was interrupted).
)";

constexpr const char* kServeUsageEn = R"(usage: zelto {} [--port N]

Opens the interface in a browser: listens on 127.0.0.1 (this machine only)
and writes the address to open, with the session's token. Runs until
Ctrl+C or SIGTERM. zelto serve and zelto ui are the same command.

  --port N     port, 0 to 65535 (default 0: any free port)
  -h, --help   shows this help

Exit status: 0 ended by Ctrl+C or SIGTERM; 1 the port could not be used; 2
wrong usage.
)";

constexpr const char* kProgramUsageEn = R"(usage: zelto serve|ui [--port N]
       zelto audit --verify [FILE] [--manifest MANIFEST]...
       zelto hash SOURCE
       zelto image SOURCE DEST [--format raw|e01|aff4] [options]
Use zelto COMMAND --help to see each command's help.
)";

// Thrown for wrong arguments and turned into status 2 by run_command or serve_arguments. The text
// is already in the language in use, built with say, which is why usage_failure prints it without
// the dictionary.
struct UsageError {
  std::string text;
};

// The arguments of one command: its words, the options given with their
// values, the switches given.
struct Arguments {
  std::vector<std::string> words;
  // Options that take a value and may be given once. One written as "--case=" is kept with an
  // empty value, so count tells an option given empty from one not given.
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;  // of the options that may repeat
  std::set<std::string> switches;
  // Only noted while parsing; each command looks at it before it checks its words, so help works
  // without the required ones.
  bool help = false;
};

// Options before, between or after the words; "--name value" or
// "--name=value"; "--" ends the options. An option of `repeated` may be given
// any number of times, its values kept in order.
Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                          const std::set<std::string>& switches, const std::set<std::string>& repeated = {}) {
  Arguments out;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and so counts as a word, as does everything after
    // "--".
    if (!options || a.size() < 2 || a[0] != '-') {
      out.words.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    // Parsing goes on after a help switch, so an unknown option later in the line is still refused
    // instead of the help being shown.
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    // Split at the first "=" only: "--case=a=b" is the option --case with the value "a=b". Without
    // an "=", substr gets npos as its length and name is the whole argument.
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // A switch written with a value, as in "--verify=x", does not pass here and is refused below
    // as an unknown option.
    if (switches.count(name) && eq == std::string::npos) {
      out.switches.insert(name);
      continue;
    }
    if (!with_value.count(name) && !repeated.count(name))
      throw UsageError{say("opção desconhecida: ", "unknown option: ") + a};
    // Only options that may be given once are ever put in values, so a repeated one passes this
    // check each time.
    if (out.values.count(name)) throw UsageError{name + say(" dada mais de uma vez", " given more than once")};
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else {
      // The next argument is taken whatever it looks like, so "--notes -x" stores "-x" and "--port
      // --help" gives --port the value "--help". Stepping i here keeps the loop from reading the
      // value again as an argument.
      if (i + 1 >= args.size()) throw UsageError{say("falta o valor de ", "missing the value of ") + name};
      value = args[++i];
    }
    if (repeated.count(name)) out.lists[name].push_back(std::move(value));
    else out.values[name] = std::move(value);
  }
  return out;
}

// Reads plain decimal digits up to and including max; a sign, a blank or an empty text is refused,
// and leading zeros are accepted. max must be at least 9, or max - digit below could wrap around.
uint64_t parse_count(const std::string& option, const std::string& text, uint64_t max) {
  uint64_t v = 0;
  if (text.empty()) throw UsageError{option + say(" precisa de um número inteiro", " needs a whole number")};
  for (char c : text) {
    if (c < '0' || c > '9') throw UsageError{option + say(" precisa de um número inteiro: ", " needs a whole number: ") + text};
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v can neither pass max nor overflow. With max 65535, "65535"
    // reaches v = 6553 and digit 5: (65535 - 5) / 10 is 6553, and it passes. For "65536" the limit
    // is (65535 - 6) / 10 = 6552, and 6553 is refused.
    if (v > (max - digit) / 10) throw UsageError{option + say(" grande demais: ", " too large: ") + text};
    v = v * 10 + digit;
  }
  return v;
}

// ---- Waiting for a job, with its progress on a terminal

volatile std::sig_atomic_t g_interrupted = 0;

// Does nothing but set the flag, because locking a mutex or printing is not allowed in a signal
// handler. The work of stopping is left to wait_for.
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Ctrl+C (and a plain kill) asks the running job to stop instead of ending
// the program under it.
void catch_interrupts() {
  // The braces zero sa_flags, so SA_RESTART is not set and a blocking system call cut short by the
  // signal may return EINTR instead of resuming.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// One line on standard error, rewritten in place, and only when standard
// error is a terminal: a redirected or piped run gets no progress noise.
class ProgressLine {
 public:
  // Asked once, as the answer holds for the whole wait; show relies on it to write nothing to a
  // file or a pipe.
  ProgressLine() : tty_(::isatty(STDERR_FILENO) == 1) {}
  // Wipes the line when wait_for returns, so that the command's results and errors start on an
  // empty line.
  ~ProgressLine() { clear(); }

  void show(const Progress& p) {
    if (!tty_ || p.phase.empty()) return;
    std::string text = in_language(p.phase);
    // Without a known total only the phase is shown, which also keeps the division below away from
    // zero.
    if (p.total > 0) {
      // done is capped at total so the share stays within 100%, and the cast cuts the fraction
      // off: 2 of 3 shows 66%, and 100% appears only once done reaches total. The size printed
      // beside it is the uncapped done.
      const double share = static_cast<double>(std::min(p.done, p.total)) / static_cast<double>(p.total);
      text += ": " + std::to_string(static_cast<int>(share * 100)) + "% (" + human_size(p.done) + say(" de ", " of ") +
              human_size(p.total) + ")";
    }
    // The job is polled ten times a second, and an unchanged text is not written again.
    if (text == last_) return;
    last_ = text;
    // The carriage return goes back to the start of the line and the escape sequence erases what
    // is left of a longer earlier text. With no line feed the output may stay in a buffer, hence
    // the flush.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  void clear() {
    // shown_ is set only by show, after its terminal check, so a redirected run never gets the
    // escape sequence from here either.
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
    // Forgotten so that the same text is drawn again if show is called after a clear.
    last_.clear();
  }

 private:
  bool tty_;
  bool shown_ = false;
  std::string last_;
};

// Polls the job until it leaves the running state, as the interface does;
// the first interrupt asks it to stop as job_stop does. The job's end state
// is set last, under its mutex, after its report or error.
JobState wait_for(const JobPtr& job) {
  // Lives as long as the wait: its destructor clears the progress on the way out, before the
  // caller prints anything.
  ProgressLine line;
  bool stop_sent = false;
  for (;;) {
    // The request is sent once and the loop then keeps polling: the job ends by itself, and its
    // final state and report are still collected. A second Ctrl+C changes nothing.
    if (g_interrupted && !stop_sent) {
      job->stop_requested.store(true);
      job->pause_requested.store(true);
      stop_sent = true;
    }
    Progress progress;
    JobState state;
    {
      // State and progress are copied under the job's mutex, so they belong to the same moment;
      // drawing and sleeping come after the lock is released, so the job is not held up by the
      // terminal.
      std::lock_guard lk(job->mutex);
      state = job->state.load();
      progress = job->inner.progress;
    }
    if (state != JobState::Running) return state;
    line.show(progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A copy of what a finished job left, taken under its mutex, so the commands can read it without
// locking. Both report and error may be absent.
struct Ended {
  JobState state;
  std::optional<Json> report;
  std::optional<std::string> error;
};

// wait_for must return first, as the report and the error are in place only once the job has left
// the running state.
Ended ended(const JobPtr& job) {
  const JobState state = wait_for(job);
  std::lock_guard lk(job->mutex);
  return Ended{state, job->inner.report, job->inner.error};
}

// A failure on standard error; `text` may be the core's (translated here).
void fail(const char* command, const std::string& text) {
  // The dictionary gives back a text it has no entry for, so callers may pass a core message
  // untouched or one already put in the right language.
  std::fprintf(stderr, "zelto %s: %s\n", command, in_language(text).c_str());
}

void usage_failure(const std::string& command, const std::string& text) {
  // The format itself depends on the language, so both versions must take the same arguments in
  // the same order. The printf calls of audit and image follow the same rule.
  std::fprintf(stderr, say("zelto %s: %s\nUse zelto %s --help para ver a ajuda.\n", "zelto %s: %s\nUse zelto %s --help to see the help.\n"),
               command.c_str(), text.c_str(), command.c_str());
}

// ---- zelto audit --verify [FILE]

// Why a trail is broken, in the language in use.
std::string reason_text(const std::string& reason) {
  // In Portuguese the reason is printed as the core gives it; the table serves only English, and a
  // reason it does not list goes to the dictionary.
  if (!english()) return reason;
  static const std::pair<std::string_view, const char*> kReasons[] = {
      {kAuditUnreadable, "unreadable line"},
      {kAuditOutOfOrder, "numbering out of order (an entry removed or inserted)"},
      {kAuditBrokenChain, "does not continue the previous entry"},
      {kAuditNoHash, "line without a hash"},
      {kAuditAltered, "content altered (the hash does not match)"},
  };
  for (const auto& [pt, en] : kReasons)
    if (reason == pt) return en;
  return in_language(reason);
}

// A core message of the audit commands in the language in use.
std::string audit_text(const std::string& text) {
  // These two messages are compared whole, so they must match the core's wording exactly; any
  // other text is left to the dictionary.
  if (!english()) return text;
  if (text == "cabeça da trilha ilegível") return "unreadable trail head";
  if (text == "manifesto ilegível") return "unreadable manifest";
  return in_language(text);
}

std::string count_text(uint64_t n) { return std::to_string(n); }
// What a recorded head's check says; `entries`: the trail's verified
// entries; `by_head`: the signed head recorded it (else a manifest).
std::string head_match_text(HeadMatch m, const AuditHead& head, uint64_t entries, bool by_head) {
  // There is no default case, so a compiler can warn when HeadMatch gains a value not handled
  // here. The empty text at the end is for a value outside the four.
  switch (m) {
    case HeadMatch::holds:
      return say("confere", "matches");
    case HeadMatch::cut:
      return std::string(say("NÃO CONFERE: a trilha tem só ", "DOES NOT MATCH: the trail has only ")) +
             count_text(entries) + say(": entradas tiradas do fim", ": entries cut from the end");
    case HeadMatch::differs:
      return std::string(say("NÃO CONFERE: a entrada ", "DOES NOT MATCH: entry ")) + count_text(head.entries) +
             (by_head ? say(" não tem o hash que a cabeça registra: trilha refeita",
                            " does not have the hash the head records: trail rewritten")
                      : say(" não tem o hash que o manifesto registra: trilha refeita",
                            " does not have the hash the manifest records: trail rewritten"));
    case HeadMatch::unverified:
      return std::string(say("não conferida: o encadeamento quebra antes da entrada ",
                             "not checked: the chain breaks before entry ")) +
             count_text(head.entries);
  }
  return {};
}

int audit_command(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, {}, {"--verify"}, {"--manifest"});
  if (a.help) {
    std::fputs(say(kAuditUsage, kAuditUsageEn), stdout);
    return kDone;
  }
  if (!a.switches.count("--verify")) throw UsageError{say("informe --verify", "give --verify")};
  if (a.words.size() > 1) throw UsageError{say("uma trilha só: ", "one trail only: ") + a.words[1]};
  // Without a word the configured trail is checked, and that one may not exist yet; only a trail
  // named in the arguments has to.
  const std::filesystem::path path = a.words.empty() ? audit_log_path() : std::filesystem::path(a.words[0]);
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined counts as not existing.
  const bool exists = std::filesystem::exists(path, ec);
  // A trail named by the examiner must exist: a mistyped name is no intact
  // trail.
  if (!a.words.empty() && !exists) {
    fail("audit", path.string() + say(" não existe", " does not exist"));
    return kUsage;
  }

  // The heads to hold the trail to: the manifests' (each must record one),
  // then the signed head beside the trail.
  std::vector<std::string> manifests;
  if (auto it = a.lists.find("--manifest"); it != a.lists.end()) manifests = it->second;
  // Order matters: the manifests' heads come first, in the order given, and the signed head last.
  // The results are later read by position, heads[i] for manifest i and back() for the signed
  // head.
  std::vector<AuditHead> heads;
  for (const std::string& m : manifests) {
    std::optional<AuditHead> head;
    // A manifest that is unreadable or records no head ends the command with 2 before the trail is
    // checked, since the check asked for cannot be made.
    try {
      head = read_manifest_head(m);
    } catch (const CoreError& e) {
      fail("audit", m + ": " + audit_text(e.display()));
      return kUsage;
    }
    if (!head) {
      fail("audit", m + say(": não registra a cabeça da trilha de auditoria (manifesto de uma versão anterior?)",
                            ": records no head of the audit trail (a manifest of an earlier version?)"));
      return kUsage;
    }
    heads.push_back(*head);
  }
  const std::filesystem::path head_file = audit_head_path(path);
  std::optional<SignedAuditHead> signed_head;
  // A signed head that cannot be read is remembered instead of ending the command, so the chain
  // and the manifests are still checked and reported; it then counts as a fault, status 1.
  std::optional<std::string> head_unreadable;
  try {
    signed_head = read_audit_head(head_file);
  } catch (const CoreError& e) {
    head_unreadable = audit_text(e.display());
  }
  if (signed_head) heads.push_back(signed_head->head);

  TrailHeadsCheck checked;
  try {
    checked = check_trail_heads(path, heads);
  } catch (const CoreError& e) {
    // Translated before the path is put in front, because the dictionary matches whole texts and
    // may have no entry for the joined one.
    fail("audit", path.string() + ": " + in_language(e.display()));
    return kUsage;
  }
  const AuditCheck& check = checked.chain;
  // Collects the verdict: each check below can only turn it to true, so one fault is enough for
  // status 1 while the remaining findings are still printed.
  bool broken = !check.intact;
  std::printf(say("Trilha: %s%s\n", "Trail: %s%s\n"), path.string().c_str(),
              exists ? "" : say(" (ainda não existe)", " (does not exist yet)"));
  std::printf(say("Entradas conferidas: %llu\n", "Entries verified: %llu\n"),
              static_cast<unsigned long long>(check.entries));
  std::printf(say("Hash da última entrada: %s\n", "Hash of the last entry: %s\n"), check.last_hash.c_str());
  if (check.intact) {
    std::printf("%s", say("Encadeamento: íntegro\n", "Chain: intact\n"));
  } else {
    // Relies on problem being set whenever intact is false.
    const AuditProblem& p = *check.problem;
    std::printf(say("Encadeamento: QUEBRADO na entrada %llu: %s\n", "Chain: BROKEN at entry %llu: %s\n"),
                static_cast<unsigned long long>(p.line), reason_text(p.reason).c_str());
  }

  // The signed head: made with the examiner's key, and matching the trail.
  bool head_holds = false;
  if (head_unreadable) {
    broken = true;
    std::printf(say("Cabeça assinada: ILEGÍVEL (%s: %s)\n", "Signed head: UNREADABLE (%s: %s)\n"),
                head_file.string().c_str(), head_unreadable->c_str());
  } else if (signed_head) {
    const SignedAuditHead& h = *signed_head;
    // Stays empty when there is no key or it does not load. The head is then judged by its
    // signature and its match with the trail, without comparing fingerprints.
    std::optional<std::string> key_in_use;
    if (signing_key_present()) {
      try {
        const SigningKey key = load_signing_key(signing_key_path());
        key_in_use = key_fingerprint(key.public_key());
      } catch (const CoreError& e) {
        std::printf(say("Chave de assinatura: %s\n", "Signing key: %s\n"), in_language(e.display()).c_str());
      }
    }
    // The signature is judged first, then the key, then the match: the entry count and hash of a
    // head mean nothing until it is known to be properly signed.
    if (!audit_head_signature_valid(h)) {
      broken = true;
      std::printf("%s", say("Cabeça assinada: INVÁLIDA (a assinatura não confere)\n",
                            "Signed head: INVALID (the signature does not match)\n"));
    } else if (key_in_use && *key_in_use != h.fingerprint) {
      broken = true;
      std::printf(say("Cabeça assinada: INVÁLIDA (assinada pela chave %s, não pela chave de assinatura em uso, %s)\n",
                      "Signed head: INVALID (signed by the key %s, not by the signing key in use, %s)\n"),
                  h.fingerprint.c_str(), key_in_use->c_str());
    } else {
      // The signed head was added last, so its result is at the back; this holds only inside the
      // branch where signed_head is set.
      const HeadMatch m = checked.heads.back();
      head_holds = m == HeadMatch::holds;
      broken = broken || !head_holds;
      std::printf(say("Cabeça assinada: %llu entradas, assinada em %s pela chave %s: %s\n",
                      "Signed head: %llu entries, signed at %s by the key %s: %s\n"),
                  static_cast<unsigned long long>(h.head.entries), h.signed_at.c_str(), h.fingerprint.c_str(),
                  head_match_text(m, h.head, check.entries, true).c_str());
    }
  }

  for (size_t i = 0; i < manifests.size(); ++i) {
    // Position i is the manifest's own, as the signed head was added after all of them.
    const HeadMatch m = checked.heads[i];
    broken = broken || m != HeadMatch::holds;
    std::printf(say("Manifesto %s: registra %llu entradas: %s\n", "Manifest %s: records %llu entries: %s\n"),
                manifests[i].c_str(), static_cast<unsigned long long>(heads[i].entries),
                head_match_text(m, heads[i], check.entries, false).c_str());
  }

  // Where the trail ends: proven by the signed head, or said to be not.
  if (check.intact && head_holds) {
    // A head that holds proves its own entry, not that nothing follows it, so the counts are
    // compared too. With a head at 10, a trail of 11 entries reports "entry 11" and one of 13
    // reports "entries 11 to 13", both as faults.
    const uint64_t signed_entries = signed_head->head.entries;
    if (signed_entries == check.entries) {
      std::printf("%s", say("Fim da trilha: comprovado pela cabeça assinada\n",
                            "End of the trail: proven by the signed head\n"));
    } else {
      broken = true;
      const std::string after =
          signed_entries + 1 == check.entries
              ? std::string(say("a entrada ", "entry ")) + count_text(check.entries) +
                    say(" vem depois da cabeça assinada", " comes after the signed head")
              : std::string(say("as entradas ", "entries ")) + count_text(signed_entries + 1) + say(" a ", " to ") +
                    count_text(check.entries) + say(" vêm depois da cabeça assinada", " come after the signed head");
      std::printf(say("Fim da trilha: NÃO COMPROVADO: %s (gravadas sem a chave, ou acrescentadas por fora)\n",
                      "End of the trail: NOT PROVEN: %s (written without the key, or added from outside)\n"),
                  after.c_str());
    }
  } else if (check.intact && !signed_head && !head_unreadable) {
    if (signing_key_present() && exists) {
      // Every entry written with a key in place signs the head.
      broken = true;
      std::printf(say("Fim da trilha: NÃO COMPROVADO: há uma chave de assinatura, mas não há cabeça assinada (%s): "
                      "ela foi apagada, ou a chave foi posta depois da última entrada\n",
                      "End of the trail: NOT PROVEN: there is a signing key but no signed head (%s): it was "
                      "deleted, or the key was put in place after the last entry\n"),
                  head_file.string().c_str());
    } else {
      // Said as a limit of the check and not as a fault: with an intact chain and matching
      // manifests the status is still 0.
      std::printf("%s", say("Fim da trilha: não comprovado: não há cabeça assinada (nenhuma chave de assinatura); "
                            "entradas tiradas do fim ou um fim refeito não seriam notados\n",
                            "End of the trail: not proven: there is no signed head (no signing key); entries cut "
                            "from the end or a rewritten end would go unnoticed\n"));
    }
  }
  return broken ? kFailed : kDone;
}

// ---- zelto hash SOURCE

// A line as md5sum writes it: a name holding a backslash or a line feed
// gets them escaped and the line a leading backslash.
std::string sum_line(const std::string& digest, const std::string& name) {
  // For the name a\b the line is \<digest>, two spaces, a\\b; the leading backslash tells md5sum
  // -c to undo the escapes. A name with neither character is written as it is.
  std::string escaped;
  bool any = false;
  for (char c : name) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else {
      escaped += c;
      continue;
    }
    // Reached only after an escape, as ordinary characters continue the loop above.
    any = true;
  }
  return (any ? "\\" : "") + digest + "  " + escaped + "\n";
}

int hash_command(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, {}, {});
  if (a.help) {
    std::fputs(say(kHashUsage, kHashUsageEn), stdout);
    return kDone;
  }
  if (a.words.size() != 1)
    throw UsageError{a.words.empty() ? say("informe a ORIGEM", "give the SOURCE") : say("uma ORIGEM só", "one SOURCE only")};
  const std::string& path = a.words[0];
  // Declared before job so that it is destroyed after it.
  Service service;
  JobPtr job;
  try {
    job = service.get_job(hash_start(service, path));
  } catch (const CoreError& e) {
    fail("hash", e.display());
    return kFailed;
  }
  const Ended end = ended(job);
  // Both are asked for: a job that ended without a report has no digests to print and goes on to
  // the failure message below.
  if (end.state == JobState::Done && end.report) {
    const Json& r = *end.report;
    std::fputs(sum_line(r.at("md5").get<std::string>(), path).c_str(), stdout);
    std::fputs(sum_line(r.at("sha1").get<std::string>(), path).c_str(), stdout);
    std::fputs(sum_line(r.at("sha256").get<std::string>(), path).c_str(), stdout);
    // Standard output stays as md5sum writes it; the verdict on the digests
    // the image stores goes beside it.
    if (const auto check = r.find("stored_check"); check != r.end()) {
      std::string stored;
      if (r.contains("stored_md5")) stored += "MD5 " + r.at("stored_md5").get<std::string>();
      // The inner parentheses make a std::string first; without them two character pointers would
      // be added, which does not compile. With both digests stored the text reads "MD5 …, SHA-1
      // …".
      if (r.contains("stored_sha1")) stored += (stored.empty() ? "" : ", ") + ("SHA-1 " + r.at("stored_sha1").get<std::string>());
      const std::string word = check->get<std::string>();
      // Written in Portuguese without say because fail passes it through the dictionary. The
      // digests are already on standard output by now, so a mismatch changes the status but not
      // the lines printed.
      fail("hash", "hashes gravados na imagem: " + word + " (" + stored + ")");
      // Compared with the report's own Portuguese word, which is the same in either language; a
      // translated word must not be used here.
      if (word != "confere") return kFailed;
    }
    return kDone;
  }
  if (end.state == JobState::Stopped) {
    fail("hash", say("interrompido antes do fim; nenhum hash calculado", "interrupted before the end; no hash computed"));
    return kInterrupted;
  }
  fail("hash", end.error.value_or(say("falhou", "failed")));
  return kFailed;
}

// ---- zelto image SOURCE DEST [options]

ImageFormat image_format(const Arguments& a) {
  const auto value = [&](const char* name) {
    auto it = a.values.find(name);
    return it == a.values.end() ? std::string() : it->second;
  };
  // The default has to be settled before the options are checked: "--case 7" with no --format is
  // refused, as raw takes no metadata.
  const std::string kind = a.values.count("--format") ? value("--format") : "raw";
  // Metadata the chosen format cannot store is refused, not dropped.
  const std::map<std::string, std::set<std::string>> takes = {
      {"raw", {}},
      {"e01", {"--case", "--evidence", "--examiner", "--notes", "--description", "--segment-mib", "--compression"}},
      {"aff4", {"--case", "--evidence", "--examiner", "--notes"}},
  };
  const auto format = takes.find(kind);
  if (format == takes.end())
    throw UsageError{say("formato desconhecido: ", "unknown format: ") + kind + say(" (raw, e01 ou aff4)", " (raw, e01 or aff4)")};
  // values holds only the options actually given, so an option is refused even when its value is
  // empty.
  for (const auto& [name, v] : a.values)
    if (name != "--format" && !format->second.count(name))
      throw UsageError{name + say(" não se aplica ao formato ", " does not apply to the format ") + kind};
  // For raw neither branch below runs and v keeps the alternative it starts with.
  ImageFormat out;
  if (kind == "e01") {
    ImageFormat::E01 e;
    e.case_number = value("--case");
    e.description = value("--description");
    e.evidence_number = value("--evidence");
    e.examiner = value("--examiner");
    e.notes = value("--notes");
    // The limit is the largest count of MiB whose size in bytes still fits in 64 bits,
    // 17592186044415. When the option is absent the structure's own default stays.
    if (a.values.count("--segment-mib"))
      e.segment_mib = parse_count("--segment-mib", value("--segment-mib"), UINT64_MAX / (uint64_t{1} << 20));
    // The limit of 9 also makes the cast to 32 bits lossless.
    if (a.values.count("--compression"))
      e.compression = static_cast<uint32_t>(parse_count("--compression", value("--compression"), 9));
    out.v = e;
  } else if (kind == "aff4") {
    // Filled by position, with the examiner before the evidence number. All four are strings, so a
    // wrong order would compile and store the texts under the wrong fields.
    out.v = ImageFormat::Aff4{value("--case"), value("--examiner"), value("--evidence"), value("--notes")};
  }
  return out;
}

int image_command(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(
      args,
      {"--format", "--case", "--evidence", "--examiner", "--notes", "--description", "--segment-mib", "--compression"},
      {});
  if (a.help) {
    std::fputs(say(kImageUsage, kImageUsageEn), stdout);
    return kDone;
  }
  if (a.words.size() != 2) throw UsageError{say("informe a ORIGEM e o DESTINO", "give the SOURCE and the DEST")};
  // Done before the job starts, so a wrong option is reported as usage and nothing is written to
  // the destination.
  const ImageFormat format = image_format(a);
  const std::string& source = a.words[0];
  const std::string& dest = a.words[1];
  Service service;
  JobPtr job;
  try {
    job = service.get_job(image_start(service, source, dest, format));
  } catch (const CoreError& e) {
    fail("image", e.display());
    return kFailed;
  }
  const Ended end = ended(job);
  // An interrupted copy leaves a report too, so it passes here and its details are printed before
  // the state is looked at.
  if (!end.report) {
    fail("image", end.error.value_or(say("falhou", "failed")));
    return kFailed;
  }
  const Json& r = *end.report;
  const std::string base = image_base_path(dest, format);
  // For E01 the file named is the first segment, while the error map's name is made from the base
  // without that extension.
  const std::string image = std::holds_alternative<ImageFormat::E01>(format.v) ? with_extension(base, "E01") : base;
  const uint64_t bytes = r.at("bytes").get<uint64_t>();
  std::printf(say("Imagem: %s\n", "Image: %s\n"), image.c_str());
  std::printf(say("Mapa de erros: %s\n", "Error map: %s\n"), image_map_path(base).c_str());
  // The cast is needed for %llu, as uint64_t is unsigned long on some platforms.
  std::printf(say("Bytes copiados: %llu (%s)\n", "Bytes copied: %llu (%s)\n"), static_cast<unsigned long long>(bytes),
              human_size(bytes).c_str());
  for (const auto& [label, key] : {std::pair{"MD5", "md5"}, {"SHA-1", "sha1"}, {"SHA-256", "sha256"}}) {
    const std::string digest = r.at(key).get<std::string>();
    // A digest the report leaves empty gets no line.
    if (!digest.empty()) std::printf("%s: %s\n", label, digest.c_str());
  }
  // Counts ranges, not sectors: a run of neighbouring unreadable sectors listed as one range adds
  // one.
  std::printf(say("Trechos ilegíveis (gravados como zeros): %zu\n", "Unreadable ranges (written as zeros): %zu\n"),
              r.at("bad_ranges").size());
  if (end.state == JobState::Stopped) {
    fail("image", say("interrompida antes do fim; o mapa de erros registra a cópia como interrompida",
                      "interrupted before the end; the error map records the copy as interrupted"));
    return kInterrupted;
  }
  return kDone;
}

}  // namespace

// Must name the same commands run_command handles; serve and ui are left out because their
// arguments go through serve_arguments.
bool is_command(const std::string& name) { return name == "audit" || name == "hash" || name == "image"; }

const char* program_usage() { return say(kProgramUsage, kProgramUsageEn); }

// Only reads the arguments and starts nothing. exit_status is set when the help was shown or the
// usage was wrong and left alone otherwise, so the caller can tell from it whether to go on.
ServeStart serve_arguments(const std::string& name, const std::vector<std::string>& args) {
  ServeStart start;
  try {
    const Arguments a = parse_arguments(args, {"--port"}, {});
    if (a.help) {
      std::string usage = say(kServeUsage, kServeUsageEn);
      // Replaced as plain text, the first {} only. If the placeholder were missing, find would
      // return npos and replace would throw out_of_range.
      usage.replace(usage.find("{}"), 2, name);
      std::fputs(usage.c_str(), stdout);
      start.exit_status = kDone;
      return start;
    }
    if (!a.words.empty()) throw UsageError{say("argumento a mais: ", "unexpected argument: ") + a.words[0]};
    // The limit of 65535 keeps the value within an int. Without the option, port keeps the value
    // ServeStart gives it.
    if (auto port = a.values.find("--port"); port != a.values.end())
      start.port = static_cast<int>(parse_count("--port", port->second, 65535));
  } catch (const UsageError& e) {
    usage_failure(name, e.text);
    start.exit_status = kUsage;
  }
  return start;
}

// The handlers go in before the command runs, so a Ctrl+C while a job is being started is kept in
// the flag and passed on by the first round of wait_for.
int run_command(const std::string& name, const std::vector<std::string>& args) {
  catch_interrupts();
  try {
    if (name == "audit") return audit_command(args);
    if (name == "hash") return hash_command(args);
    if (name == "image") return image_command(args);
  } catch (const UsageError& e) {
    usage_failure(name, e.text);
    return kUsage;
  } catch (const CoreError& e) {
    // For core errors a command did not handle itself; those it expects are caught closer to the
    // call, where the path or the manifest can be named.
    fail(name.c_str(), e.display());
    return kFailed;
  }
  // Reached only with a name that is not one of the three; the summary goes to standard error
  // because it answers a mistake, unlike help that was asked for.
  std::fputs(program_usage(), stderr);
  return kUsage;
}

}  // namespace zelto::cli
