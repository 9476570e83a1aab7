/*
 * Ranks and trims the candidate geometries, then either settles on one or answers with a
 * Portuguese text saying why none can be settled on. The choice never sorts: it takes the first
 * candidate that the caller's agreement test accepts as the best, so its input must already be in
 * rank order, as the trimming step leaves it. An unproven best is refused, and so is a proven one
 * that a rival matches. The refusals quote the geometry through the same text helpers.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "raid_detect/proof.hpp"

namespace zelto {
namespace {

constexpr size_t kMaxCandidates = 10;

// Integer division drops any remainder: 65536 gives "64", 1536 gives "1" and anything below 1024
// gives "0".
std::string kib_text(uint64_t bytes) { return std::to_string(bytes / 1024); }

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

std::vector<RaidCandidate> keep_best_candidates(std::vector<RaidCandidate> candidates) {
  // The sort is stable, so candidates of equal rank keep the order they came in; cutting after it
  // drops only the lowest ranked.
  std::stable_sort(candidates.begin(), candidates.end(), raid_ranks_before);
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  return candidates;
}

std::string raid_order_text(const std::vector<uint64_t>& order) {
  std::string s = "[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) s += ", ";
    s += order[i] == kRaidSlotMissing ? std::string("ausente") : std::to_string(order[i]);
  }
  return s + "]";
}

// A data offset of 0 is left out of the text.
std::string describe_raid_candidate(const RaidCandidate& c) {
  std::string s = std::string(raid_level_label(c.level)) + ", faixa de " + kib_text(c.chunk) + " KiB, layout " +
                  std::string(raid_layout_label(c.layout)) + ", ordem dos discos " + raid_order_text(c.order);
  if (c.data_offset) s += ", dados a partir de " + kib_text(c.data_offset) + " KiB de cada disco";
  return s;
}

std::variant<RaidCandidate, std::string> choose_raid_candidate(const std::vector<RaidCandidate>& found,
                                                               const RaidAgreement& agrees) {
  const std::string prefix = "não foi possível descobrir os parâmetros do RAID";
  const std::string ask =
      " Informe o nível, a faixa, o layout, a ordem dos discos (com os ausentes) e o início dos dados.";
  // Holds pointers into `found`, which outlives them; the winner is copied on return.
  std::vector<const RaidCandidate*> fit;
  for (const RaidCandidate& c : found)
    if (!agrees || agrees(c)) fit.push_back(&c);
  if (fit.empty()) return prefix + " (nenhuma combinação produziu um sistema de arquivos coerente)";
  const RaidCandidate& best = *fit.front();
  const std::string what = describe_raid_candidate(best);
  if (!best.proven) {
    // Cross-multiplying keeps the share in integers and needs no guard for zero judged files: 0 >
    // 0 is false. If kRaidWrongPerTen were 1, 2 wrong of 20 would pass and 3 of 20 would be
    // refused.
    if (best.refuted * 10 > best.judged * kRaidWrongPerTen) {
      return prefix + ": a melhor geometria (" + what + ") lê " + std::to_string(best.refuted) + " de " +
             std::to_string(best.judged) + " arquivo(s) com conteúdo que não confere com o próprio formato." + ask;
    }
    if (best.misread * 10 > best.structures * kRaidWrongPerTen) {
      return prefix + ": a melhor geometria (" + what + ") lê " + std::to_string(best.misread) + " de " +
             std::to_string(best.structures) +
             " estrutura(s) do sistema de arquivos fora do lugar ou de forma incoerente." + ask;
    }
    // Nothing past the volume's start reads coherently: no structure over
    // the disks' first bytes (whatever geometry), nothing through the
    // disks under the best one.
    if (!best.confirmed && best.proof == 0 && best.judged == 0 && best.structures == best.misread) {
      return prefix + ": nenhuma geometria lê o conteúdo de forma coerente além da primeira faixa (a melhor, " + what +
             ", pontuação " + one_decimal(best.score) + ", só reconhece o início do volume)." + ask;
    }
    // Last way out for an unproven best: every path through this block returns a text, so the code
    // below sees only proven ones.
    return prefix +
           ": nenhum conteúdo que se confira por si mesmo e traga a própria posição (um arquivo conferido pelo "
           "próprio formato, uma estrutura com o próprio número ou endereço) comprova a geometria (a melhor, " +
           what + ", só lê de forma coerente o que outras posições leriam igual)." + ask;
  }
  if (best.unseparated > 0) {
    if (best.rival_alike)
      return prefix + ": mais de uma geometria lê o conteúdo igualmente bem (" + what + "; " + best.rival +
             "). Informe a geometria.";
    return prefix + ": o conteúdo conferido não separa a melhor geometria (" + what + ") de " +
           std::to_string(best.unseparated) + " outra(s) que leem as mesmas estruturas (por exemplo " + best.rival +
           ")." + ask;
  }
  // The first pass either breaks or returns, so only the runner-up is compared with the best; this
  // relies on the ranking placing an equal right behind it.
  for (size_t i = 1; i < fit.size(); ++i) {
    const RaidCandidate& other = *fit[i];
    if (!raid_alike(other, best)) break;
    return prefix + ": mais de uma geometria lê o conteúdo igualmente bem (" + what + "; " +
           describe_raid_candidate(other) + "). Informe a geometria.";
  }
  return best;
}

}  // namespace zelto
