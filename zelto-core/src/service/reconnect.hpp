#pragma once
// Giving a scan job its source back: reopening the paths it knows (checking
// that they are still the same disk), searching the machine's disks by size
// and fingerprint, relinking to a device or image the examiner names, and the
// list of candidate disks.
//
// Two values say whether a source is the job's disk: the expected size (the
// size of the job's partition map, unknown when it has none, when it is 0, or
// when the map was read from an assembled space, whose size is not the disk's)
// and the fingerprint (absent for some jobs). No lock is held while a source
// is opened, fingerprinted or assembled.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/block_devices.hpp"
#include "service/service.hpp"

namespace zelto {

struct ReconnectOutcome {
  std::optional<std::string> failure;  // set when no source was found: why
  std::optional<std::string> renamed;  // found under this other name
};

// Reopens the job's source: its source path, then its target, then the
// machine's disks. On success the job's open source and source path are set
// (and a stack that could not be rebuilt leaves a warning); the job is left
// as it was on failure.
ReconnectOutcome session_reconnect(const Service& service, const JobPtr& job);

// The first device (in the device list's order) with the expected size and
// fingerprint; without a fingerprint, the only device of that size. Nothing
// when neither is known. Devices whose path is in `tried` are skipped.
std::optional<std::pair<std::string, SourcePtr>> find_source_by_fingerprint(
    const SystemPaths& paths, std::optional<uint64_t> expected_size, const std::optional<std::string>& fingerprint,
    const std::vector<std::string>& tried);

// The warnings a relink removes: a load's unavailable-source and renamed-disk
// warnings.
inline constexpr std::string_view kUnavailablePrefix = "A origem ";
inline constexpr std::string_view kRecognisedPrefix = "O disco foi reconhecido";

// The request methods.
nlohmann::json session_reconnect_method(Service& service, const nlohmann::json& params);
nlohmann::json session_relink_method(Service& service, const nlohmann::json& params);
nlohmann::json session_candidates_method(Service& service, const nlohmann::json& params);

}  // namespace zelto
