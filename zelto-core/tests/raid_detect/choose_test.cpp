// The choice among discovered geometries: a geometry is taken only when
// content that names its own place proves it and separates it from every
// other geometry that reads the same structures; otherwise the examiner is
// told why.
#include <gtest/gtest.h>

#include "raid_detect/detect.hpp"

namespace zelto {
namespace {

constexpr uint64_t kChooseKiB = 1024;

RaidCandidate geometry(RaidLevel level, uint64_t chunk_kib, std::vector<uint64_t> order) {
  RaidCandidate c;
  c.order = std::move(order);
  c.chunk = chunk_kib * kChooseKiB;
  c.level = level;
  c.score = 11.5;
  c.confirmed = true;
  c.matched = 12;
  return c;
}

RaidCandidate proven(RaidCandidate c, uint64_t judged, uint64_t refuted, uint64_t proof) {
  c.judged = judged;
  c.refuted = refuted;
  c.proof = proof;
  c.proof_stripes = 4;
  c.proven = true;
  return c;
}

std::string refusal(const std::vector<RaidCandidate>& found) {
  const auto chosen = choose_raid_candidate(found, {});
  return std::holds_alternative<std::string>(chosen) ? std::get<std::string>(chosen) : "";
}

const std::string kPrefix = "não foi possível descobrir os parâmetros do RAID: ";
const std::string kAsk =
    " Informe o nível, a faixa, o layout, a ordem dos discos (com os ausentes) e o início dos dados.";

TEST(ChooseRaidCandidate, RefusalsSayWhy) {
  const RaidCandidate r5 = geometry(RaidLevel::R5, 64, {1, 2, 0});
  const RaidCandidate other = geometry(RaidLevel::R5, 32, {2, 0, 1});
  const RaidCandidate r0 = geometry(RaidLevel::R0, 64, {0, 1});
  struct Case {
    const char* name;
    std::vector<RaidCandidate> found;
    std::string text;
  };
  RaidCandidate inside = r5;  // files and structures read right, none names its place
  inside.judged = 6;
  inside.structures = 4;
  RaidCandidate wrong = r5;  // files read wrong
  wrong.judged = 6;
  wrong.refuted = 2;
  RaidCandidate misread = r5;  // structures read out of place
  misread.judged = 3;
  misread.structures = 20;
  misread.misread = 5;
  misread.proof = 15;
  RaidCandidate start_only = r5;  // nothing past the first stripe
  start_only.confirmed = false;
  start_only.score = 1.5;
  RaidCandidate tied = proven(r0, 4, 0, 3);  // a rival reads the same proof alike
  tied.unseparated = 1;
  tied.rival = "RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [0, 1, ausente]";
  tied.rival_alike = true;
  RaidCandidate unread = tied;  // rivals past what discovery reads
  unread.unseparated = 3;
  unread.rival_alike = false;
  const Case cases[] = {
      {"nothing found", {}, "não foi possível descobrir os parâmetros do RAID (nenhuma combinação produziu um sistema de arquivos coerente)"},
      {"nothing that names its own place", {inside},
       kPrefix + "nenhum conteúdo que se confira por si mesmo e traga a própria posição (um arquivo conferido pelo "
                 "próprio formato, uma estrutura com o próprio número ou endereço) comprova a geometria (a melhor, "
                 "RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [1, 2, 0], só lê de forma coerente "
                 "o que outras posições leriam igual)." +
           kAsk},
      {"files read wrong", {wrong},
       kPrefix + "a melhor geometria (RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [1, 2, 0]) lê 2 "
                 "de 6 arquivo(s) com conteúdo que não confere com o próprio formato." +
           kAsk},
      {"structures read out of place", {misread},
       kPrefix + "a melhor geometria (RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [1, 2, 0]) lê 5 "
                 "de 20 estrutura(s) do sistema de arquivos fora do lugar ou de forma incoerente." +
           kAsk},
      {"only the volume's start", {start_only},
       kPrefix + "nenhuma geometria lê o conteúdo de forma coerente além da primeira faixa (a melhor, RAID 5, faixa de "
                 "64 KiB, layout LeftSymmetric, ordem dos discos [1, 2, 0], pontuação 1.5, só reconhece o início do "
                 "volume)." +
           kAsk},
      {"a rival reads the proof alike", {tied},
       kPrefix + "mais de uma geometria lê o conteúdo igualmente bem (RAID 0, faixa de 64 KiB, layout LeftSymmetric, "
                 "ordem dos discos [0, 1]; RAID 5, faixa de 64 KiB, layout LeftSymmetric, ordem dos discos [0, 1, "
                 "ausente]). Informe a geometria."},
      {"rivals left unread", {unread},
       kPrefix + "o conteúdo conferido não separa a melhor geometria (RAID 0, faixa de 64 KiB, layout LeftSymmetric, "
                 "ordem dos discos [0, 1]) de 3 outra(s) que leem as mesmas estruturas (por exemplo RAID 5, faixa de "
                 "64 KiB, layout LeftSymmetric, ordem dos discos [0, 1, ausente])." +
           kAsk},
      {"two geometries proven alike", {proven(r5, 6, 0, 3), proven(other, 6, 0, 3)},
       kPrefix + "mais de uma geometria lê o conteúdo igualmente bem (RAID 5, faixa de 64 KiB, layout LeftSymmetric, "
                 "ordem dos discos [1, 2, 0]; RAID 5, faixa de 32 KiB, layout LeftSymmetric, ordem dos discos [2, 0, "
                 "1]). Informe a geometria."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.found), c.text);
  }
}

// The proven geometry that reads more right goes first and is taken when
// the next one is told apart by its proof: fewer items read wrong, more
// places proven, more items read.
TEST(ChooseRaidCandidate, TakesTheBestProven) {
  const RaidCandidate right = proven(geometry(RaidLevel::R5, 64, {1, 2, 0}), 6, 0, 3);
  const struct {
    const char* name;
    RaidCandidate next;
  } cases[] = {
      {"one file read wrong", proven(geometry(RaidLevel::R5, 32, {2, 0, 1}), 12, 1, 5)},
      {"fewer boundaries proven", proven(geometry(RaidLevel::R5, 128, {1, 0, 2}), 1, 0, 1)},
      {"fewer files found", proven(geometry(RaidLevel::R5, 128, {1, 0, 2}), 4, 0, 3)},
      {"not proven", geometry(RaidLevel::R0, 64, {0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RaidCandidate> ranked = keep_best_candidates({c.next, right});
    ASSERT_EQ(ranked.front(), right);
    const auto chosen = choose_raid_candidate(ranked, {});
    ASSERT_TRUE(std::holds_alternative<RaidCandidate>(chosen)) << std::get<std::string>(chosen);
    EXPECT_EQ(std::get<RaidCandidate>(chosen), right);
  }
  // What the examiner gave narrows the choice first.
  const RaidCandidate r6 = proven(geometry(RaidLevel::R6, 64, {0, 1, 2, 3}), 6, 0, 3);
  const auto chosen = choose_raid_candidate({right, r6}, [](const RaidCandidate& c) { return c.level == RaidLevel::R6; });
  ASSERT_TRUE(std::holds_alternative<RaidCandidate>(chosen));
  EXPECT_EQ(std::get<RaidCandidate>(chosen), r6);
}

}  // namespace
}  // namespace zelto
