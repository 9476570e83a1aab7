/*
 * Turns a recovery's per-file failures into one error sentence for the user: failure_kinds groups
 * them by reason text, and all_failed_text words those groups in the order it receives them.
 */
#include "recover/failure_summary.hpp"

#include <algorithm>

namespace zelto {

std::vector<std::pair<std::string, uint64_t>> failure_kinds(const std::vector<RecoverFailure>& failed) {
  std::vector<std::pair<std::string, uint64_t>> kinds;
  for (const RecoverFailure& f : failed) {
    const std::string& reason = f.second;
    // A linear search, so the vector keeps first-met order; cost grows with failures times
    // distinct reasons.
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == reason; });
    if (it == kinds.end()) kinds.emplace_back(reason, 1);
    else it->second += 1;
  }
  return kinds;
}

std::string all_failed_text(const std::string& destination, const std::vector<RecoverFailure>& failed) {
  const auto kinds = failure_kinds(failed);
  std::string text = failed.size() == 1 ? "O arquivo escolhido não pôde ser gravado em " + destination + ": "
                                        : "Nenhum dos " + std::to_string(failed.size()) +
                                              " arquivos pôde ser gravado em " + destination + ": ";
  for (size_t i = 0; i < kinds.size() && i < kMaxFailureKindsTold; ++i) {
    if (i) text += "; ";
    text += kinds[i].first;
    // A lone reason needs no count: it would equal the total in the opening words.
    if (kinds.size() > 1) text += " (" + std::to_string(kinds[i].second) + ")";
  }
  // Counts reasons left out, not files: 7 kinds end with "; e mais 2 motivo(s)".
  if (kinds.size() > kMaxFailureKindsTold)
    text += "; e mais " + std::to_string(kinds.size() - kMaxFailureKindsTold) + " motivo(s)";
  return text + ".";
}

}  // namespace zelto
