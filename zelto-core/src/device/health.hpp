#pragma once
// The SMART health of the disk that holds a device path: finds the whole
// disk, runs smartctl on it within a time limit, reads its JSON report, and
// adds what the kernel counted as I/O errors. Never fails: every problem ends
// in a report whose summary says what went wrong.

#include <chrono>
#include <string>
#include <string_view>

#include "device/block_devices.hpp"
#include "types/result_values.hpp"

namespace zelto {

inline constexpr std::string_view kNoSmartForImage = "Imagem de disco: não há SMART para avaliar.";
inline constexpr std::string_view kSmartUnreadable =
    "O SMART não pôde ser lido. Instale o pacote smartmontools (comando smartctl) e rode como administrador para "
    "ver a saúde do disco.";

struct HealthSetup {
  SystemPaths paths;
  // A bare name is looked up on the system search path.
  std::string smartctl = "smartctl";
  // A disk that has to spin up, or sits behind a slow USB bridge, answers in
  // seconds; a smartctl that has not answered after this never will.
  std::chrono::milliseconds timeout{60'000};
};

// The health of the disk holding `path` (a whole disk or a partition). A path
// that is not a block or character device (a disk image, a folder) has no
// SMART data.
HealthReport health(const std::string& path, const HealthSetup& setup = {});

// `health` for a path already known to be a device node.
HealthReport examine_disk(const std::string& path, const HealthSetup& setup = {});

// The whole disk that holds a device: the parent of the device's sysfs folder
// when the device is a partition; the path itself otherwise.
std::string disk_of_partition(const std::string& path, const SystemPaths& paths = {});

// The device argument smartctl is given for a disk.
std::string smartctl_device_argument(const std::string& disk);

// The kernel's I/O error counter text: hexadecimal, any leading "0x"
// repetitions and surrounding white space allowed.
std::optional<uint64_t> parse_ioerr_count(std::string_view text);

}  // namespace zelto
