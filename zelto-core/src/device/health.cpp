#include "device/health.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "device/smart.hpp"
#include "device/smart_json.hpp"
#include "text/utf8.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "process/run.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view without_dev_prefix(std::string_view path) {
  while (path.starts_with("/dev/")) path.remove_prefix(5);
  return path;
}

// smartctl prints one object; an error it reports without any SMART data
// beside it means there is nothing to read.
bool reports_only_an_error(const json& report) {
  const json* messages = smart_json::at(report, "/smartctl/messages");
  if (!messages || !messages->is_array()) return false;
  bool error = false;
  for (const auto& m : *messages) {
    const std::string* severity = smart_json::text(smart_json::member(&m, "severity"));
    if (severity && *severity == "error") {
      error = true;
      break;
    }
  }
  return error && !report.contains("smart_status") && !report.contains("ata_smart_attributes") &&
         !report.contains("nvme_smart_health_information_log");
}

HealthReport read_smart(const HealthSetup& setup, const std::string& device) {
  RunOptions options;
  options.env = {std::string("PATH=") + kSystemSearchPath, "LC_ALL=C"};
  options.timeout = setup.timeout;
  options.max_output = limits::kMaxSmartctlOutput;
  const HealthReport unreadable = unavailable_report(std::string(kSmartUnreadable));
  RunResult run;
  try {
    run = run_program(setup.smartctl, {"--json=o", "-a", device}, options);
  } catch (const CoreError&) {
    return unreadable;  // not installed, not executable
  }
  // The exit status says little (smartctl sets bits for old errors in a
  // disk's log); the JSON decides. Output cut short by the limits is no
  // report at all.
  if (run.end == ProcessEnd::TimedOut || run.output_truncated) return unreadable;
  const json report = json::parse(run.output, nullptr, false);
  // smartctl always prints an object; anything else is not its report, and
  // must not pass for a healthy disk.
  if (report.is_discarded() || !report.is_object() || reports_only_an_error(report)) return unreadable;
  return parse_smart_report(report);
}

std::optional<uint64_t> read_ioerr_count(const SystemPaths& paths, std::string_view name) {
  // Joined as text: a name that begins with "/" must stay below the folder.
  const fs::path folder = paths.sys_block.string() + "/" + std::string(name);
  const auto text = read_sys_text(folder, "device/ioerr_cnt");
  return text ? parse_ioerr_count(*text) : std::nullopt;
}

void add_kernel_io_errors(HealthReport& report, const std::string& path, const SystemPaths& paths) {
  const std::string_view name = without_dev_prefix(path);
  std::string_view base = name;
  while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.remove_suffix(1);
  // The counter sits with the whole device; a partition name falls back to
  // its disk's name by dropping its number.
  std::optional<uint64_t> count = read_ioerr_count(paths, name);
  if (!count && !base.empty() && base != name) count = read_ioerr_count(paths, base);
  if (!count || *count == 0) return;
  report.details.emplace_back("Erros de leitura/gravação vistos pelo sistema", std::to_string(*count));
  if (report.status == "unknown" || report.status == "ok") {
    report.status = "warning";
    report.available = true;
    report.summary = "O sistema já registrou erros de E/S neste disco.";
    report.advice.emplace_back(kImageAdvice);
  }
}

}  // namespace

std::optional<uint64_t> parse_ioerr_count(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  while (s.starts_with("0x")) s.remove_prefix(2);
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | digit;
  }
  return v;
}

std::string disk_of_partition(const std::string& path, const SystemPaths& paths) {
  const std::string folder = paths.sys_class_block.string() + "/" + std::string(without_dev_prefix(path));
  struct stat st {};
  if (::stat((folder + "/partition").c_str(), &st) != 0) return path;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return path;
  // A partition's folder sits inside its disk's folder.
  const fs::path disk = fs::path(real.get()).parent_path().filename();
  if (disk.empty() || disk == "." || disk == "..") return path;
  return "/dev/" + utf8_lossy(disk.native());
}

std::string smartctl_device_argument(const std::string& disk) {
  static constexpr std::string_view kWindowsDrive = "\\\\.\\PhysicalDrive";
  if (std::string_view(disk).starts_with(kWindowsDrive)) {
    std::string_view n = std::string_view(disk).substr(kWindowsDrive.size());
    if (n.starts_with("+")) n.remove_prefix(1);
    bool digits = !n.empty();
    unsigned value = 0;
    for (char c : n) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) break;
    }
    if (digits && value <= 255) return std::string("/dev/sd") + static_cast<char>('a' + std::min(value, 25u));
  }
  if (std::string_view(disk).starts_with("/dev/rdisk")) return "/dev/disk" + disk.substr(10);
  // A relative name that begins with "-" would be read as an option.
  if (disk.starts_with("-")) return "./" + disk;
  return disk;
}

HealthReport examine_disk(const std::string& path, const HealthSetup& setup) {
  const std::string disk = disk_of_partition(path, setup.paths);
  HealthReport report = read_smart(setup, smartctl_device_argument(disk));
  add_kernel_io_errors(report, path, setup.paths);
  report.partition = path != disk ? std::optional<std::string>(path) : std::nullopt;
  report.disk = disk;
  return report;
}

HealthReport health(const std::string& path, const HealthSetup& setup) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
    return unavailable_report(std::string(kNoSmartForImage));
  }
  return examine_disk(path, setup);
}

}  // namespace zelto
