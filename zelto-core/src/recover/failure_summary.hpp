#pragma once
// What the failures of a recovery come to, told the examiner: each reason
// once, in the order first met, with how many files it stopped.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "types/recovery.hpp"

namespace zelto {

// The reasons of the failures, each once (the first of each kind, compared
// as text), in the order first met, with the number of files of each.
std::vector<std::pair<std::string, uint64_t>> failure_kinds(const std::vector<RecoverFailure>& failed);

// The error of a recovery in which every file failed: "Nenhum dos {n}
// arquivos pôde ser gravado em {destination}: {reason}." (one file: "O
// arquivo escolhido não pôde ser gravado em {destination}: {reason}."), the
// reasons of several kinds each followed by its count, "; " between them, at
// most kMaxFailureKindsTold of them and then how many more there are.
std::string all_failed_text(const std::string& destination, const std::vector<RecoverFailure>& failed);

inline constexpr size_t kMaxFailureKindsTold = 5;

}  // namespace zelto
