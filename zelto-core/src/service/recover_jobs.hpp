#pragma once
// recover_start: copying found files of a scan job to a destination folder as
// a recovery job of its own, whose report is kept in the scan job too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recover/writer.hpp"
#include "service/service.hpp"
#include "types/query.hpp"

namespace zelto {

// The layout a request word asks for: folders/pastas, type/tipo, date/data,
// flat/plano (exact words); anything else, or no text, is Folders.
RecoverLayout parse_layout(const nlohmann::json* value);

struct RecoverRequest {
  std::string job;   // the scan job
  std::string dest;  // the destination folder, as given
  std::optional<std::vector<uint64_t>> ids;
  std::optional<Query> filter;
  std::optional<Selection> selection;
  RecoverLayout layout = RecoverLayout::Folders;
};

// Reads the parameters: ids, filter and selection first (a value that does
// not decode is the JSON error; null counts as absent), then the layout, job
// and dest.
RecoverRequest recover_request_from(const nlohmann::json& params);

// The refusal when `free` bytes (unknown: no test) cannot hold `total` bytes
// and a margin of 64 MiB: "Espaço insuficiente no destino: os arquivos somam
// {total} e há {free} livres; a recuperação precisa de 64.0 MB de margem além
// dos arquivos. Escolha outro disco ou recupere menos arquivos."
std::optional<std::string> space_refusal(uint64_t total, std::optional<uint64_t> free);

// Chooses the files (selection, else ids, else filter, else every file),
// checks space and destination, holds the destination open and claims it
// (open_checked_destination), records "recover.start", starts the job's
// thread and answers the new job's id. Errors, in order: unknown job, no open
// source, nothing chosen, not enough space, destination refused, destination
// busy with another recovery or changed while it was checked.
//
// The job ends in error, its report kept like any other, when the
// destination's path stopped naming the folder it writes into, or when every
// file it tried failed (all_failed_text); status then names no manifest
// unless one was written ("manifest").
std::string recover_start(Service& service, const RecoverRequest& request);

// The method: {"job": id}.
nlohmann::json recover_start_method(Service& service, const nlohmann::json& params);

}  // namespace zelto
