/*
 * Checks how a disk's health report is made from smartctl's JSON, the kernel's I/O error counter
 * and the path asked for. FakeSmartctl writes a shell script into a temporary folder, setup()
 * points the code at it, and args() shows afterwards with which arguments it ran. The JSON
 * constants hold smartctl outputs and the reports expected from them, compared as dumped text.
 * Calls to health() use /dev/null, a device node that exists on the machine, because health()
 * turns away paths that are not devices; examine_disk() is used for disk names that exist only in
 * the fake sysfs. The last test runs the real program.
 */
#include "device/health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "device/smart.hpp"
#include "support/fake_sysfs.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These two follow the header's wording, but the expected reports below spell the same texts out,
// so a change of wording still shows up there.
const std::string kAdvice(kImageAdvice);
const std::string kUnreadable(kSmartUnreadable);
// Pinned here letter by letter, as users see them: the summary set when the kernel counted errors,
// and the label of the row that holds the count.
const std::string kIoErrors = "O sistema já registrou erros de E/S neste disco.";
const std::string kIoLabel = "Erros de leitura/gravação vistos pelo sistema";

// What `smartctl --json=o -a /dev/vda` prints on the virtual machines this is
// built on: virtio disks have no SMART, and smartctl says so with an error
// message and no health data, exit status 1.
const char* const kVirtioError = R"json({
  "json_format_version": [
    1,
    0
  ],
  "smartctl": {
    "version": [
      7,
      3
    ],
    "svn_revision": "5338",
    "platform_info": "x86_64-linux-6.18.44-fc-v1607",
    "build_info": "(local build)",
    "argv": [
      "smartctl",
      "--json=o",
      "-a",
      "/dev/vda"
    ],
    "output": [
      "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.18.44-fc-v1607] (local build)",
      "Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org",
      "",
      "/dev/vda: Unable to detect device type",
      "Please specify device type with the -d option.",
      "",
      "Use smartctl -h to get a usage summary",
      ""
    ],
    "messages": [
      {
        "string": "/dev/vda: Unable to detect device type",
        "severity": "error"
      }
    ],
    "exit_status": 1
  },
  "local_time": {
    "time_t": 1797170439,
    "asctime": "Sun Dec 13 14:00:39 2026 UTC"
  }
}
)json";

// A disk without findings. Its one message has severity "warning", which must not make the output
// count as unreadable. Attribute 177 carries both a normalised value of 96 and a raw value of 58,
// and attribute 241 a count of sectors; the report below draws on the first and the last of these.
const char* const kAtaHealthy = R"json({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "exit_status": 0,
               "messages": [{"string": "Warning: some log page not read", "severity": "warning"}]},
  "device": {"name": "/dev/sda", "info_name": "/dev/sda [SAT]", "type": "sat", "protocol": "ATA"},
  "model_family": "Samsung based SSDs",
  "model_name": "Samsung SSD 860 EVO 500GB",
  "serial_number": "S3Z1NB0K123456A",
  "firmware_version": "RVT02B6Q",
  "user_capacity": {"blocks": 976773168, "bytes": 500107862016},
  "logical_block_size": 512,
  "rotation_rate": 0,
  "form_factor": {"ata_value": 3, "name": "2.5 inches"},
  "trim": {"supported": true, "deterministic": true, "zeroed": false},
  "sata_version": {"string": "SATA 3.1", "value": 127},
  "interface_speed": {
    "max": {"sata_value": 14, "string": "6.0 Gb/s", "units_per_second": 60, "bits_per_unit": 100000000},
    "current": {"sata_value": 3, "string": "6.0 Gb/s", "units_per_second": 60, "bits_per_unit": 100000000}
  },
  "smart_support": {"available": true, "enabled": true},
  "smart_status": {"passed": true},
  "ata_smart_attributes": {"revision": 1, "table": [
    {"id": 5, "name": "Reallocated_Sector_Ct", "value": 100, "worst": 100, "thresh": 10, "when_failed": "",
     "flags": {"value": 51, "string": "PO--CK "}, "raw": {"value": 0, "string": "0"}},
    {"id": 9, "name": "Power_On_Hours", "value": 95, "worst": 95, "thresh": 0, "when_failed": "",
     "raw": {"value": 21543, "string": "21543"}},
    {"id": 12, "name": "Power_Cycle_Count", "value": 99, "worst": 99, "thresh": 0, "when_failed": "",
     "raw": {"value": 812, "string": "812"}},
    {"id": 177, "name": "Wear_Leveling_Count", "value": 96, "worst": 96, "thresh": 0, "when_failed": "",
     "raw": {"value": 58, "string": "58"}},
    {"id": 194, "name": "Temperature_Celsius", "value": 67, "worst": 52, "thresh": 0, "when_failed": "",
     "raw": {"value": 33, "string": "33 (Min/Max 18/48)"}},
    {"id": 199, "name": "UDMA_CRC_Error_Count", "value": 100, "worst": 100, "thresh": 0, "when_failed": "",
     "raw": {"value": 0, "string": "0"}},
    {"id": 241, "name": "Total_LBAs_Written", "value": 99, "worst": 99, "thresh": 0, "when_failed": "",
     "raw": {"value": 40156211782, "string": "40156211782"}}
  ]},
  "power_on_time": {"hours": 21543},
  "power_cycle_count": 812,
  "temperature": {"current": 33},
  "ata_smart_error_log": {"summary": {"revision": 1, "count": 0}},
  "write_cache": {"enabled": true},
  "ata_security": {"state": 41, "string": "Disabled, frozen [SEC2]", "enabled": false, "frozen": true}
})json";

// Derived values: health_pct is the normalised 96 of attribute 177, and host_writes is 40156211782
// sectors * 512 = 20559980432384 bytes. There is no attribute for sectors read, so host_reads is
// null. Attribute ids become two hexadecimal digits (177 is B1, 5 is 05) and underscores in names
// become spaces. Capacity uses powers of ten and a decimal comma, so 500107862016 bytes read
// "500,1 GB". The current and the highest transfer speed are equal, so one is shown.
const char* const kAtaHealthyReport = R"json({
  "available": true, "status": "ok", "summary": "Nenhum sinal de defeito encontrado pelo SMART.",
  "details": [["Modelo", "Samsung SSD 860 EVO 500GB"], ["Nº de série", "S3Z1NB0K123456A"], ["Horas ligado", "21543"],
              ["Temperatura", "33 °C"], ["Autoavaliação SMART", "aprovado"]],
  "advice": [],
  "info": [["Modelo", "Samsung SSD 860 EVO 500GB"], ["Firmware", "RVT02B6Q"], ["Nº de série", "S3Z1NB0K123456A"],
           ["Família", "Samsung based SSDs"], ["Interface", "SATA 3.1"], ["Modo de transferência", "6.0 Gb/s"],
           ["Capacidade", "500,1 GB"], ["Rotação", "SSD (sem rotação)"], ["Formato", "2.5 inches"],
           ["Recursos", "S.M.A.R.T., TRIM, Cache de gravação"]],
  "health_pct": 96, "temperature_c": 33, "power_on_hours": 21543, "power_cycles": 812,
  "host_reads": null, "host_writes": 20559980432384,
  "attributes": [
    {"id": "05", "name": "Reallocated Sector Ct", "value": 100, "worst": 100, "thresh": 10, "raw": "0", "status": "ok"},
    {"id": "09", "name": "Power On Hours", "value": 95, "worst": 95, "thresh": 0, "raw": "21543", "status": "ok"},
    {"id": "0C", "name": "Power Cycle Count", "value": 99, "worst": 99, "thresh": 0, "raw": "812", "status": "ok"},
    {"id": "B1", "name": "Wear Leveling Count", "value": 96, "worst": 96, "thresh": 0, "raw": "58", "status": "ok"},
    {"id": "C2", "name": "Temperature Celsius", "value": 67, "worst": 52, "thresh": 0, "raw": "33 (Min/Max 18/48)",
     "status": "ok"},
    {"id": "C7", "name": "UDMA CRC Error Count", "value": 100, "worst": 100, "thresh": 0, "raw": "0", "status": "ok"},
    {"id": "F1", "name": "Total LBAs Written", "value": 99, "worst": 99, "thresh": 0, "raw": "40156211782",
     "status": "ok"}],
  "disk": "/dev/null", "partition": null
})json";

// The disk's own verdict is still "passed", yet the expected status is "failing": the sector
// counts and the 52 logged errors have to outweigh it. The exit status 192 is 128 + 64, so a
// non-zero status must not discard the output.
const char* const kAtaFailing = R"json({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "exit_status": 192,
               "messages": [{"string": "Warning: ATA error count 52 inconsistent with error log pointer",
                             "severity": "warning"}]},
  "device": {"name": "/dev/sdb", "info_name": "/dev/sdb [SAT]", "type": "sat", "protocol": "ATA"},
  "model_family": "Western Digital Blue",
  "model_name": "WDC WD10EZEX-08WN4A0",
  "serial_number": "WD-WCC6Y1234567",
  "firmware_version": "01.01A01",
  "user_capacity": {"blocks": 1953525168, "bytes": 1000204886016},
  "logical_block_size": 512,
  "rotation_rate": 7200,
  "form_factor": {"ata_value": 2, "name": "3.5 inches"},
  "sata_version": {"string": "SATA 3.0", "value": 62},
  "interface_speed": {"max": {"string": "6.0 Gb/s"}, "current": {"string": "3.0 Gb/s"}},
  "smart_support": {"available": true, "enabled": true},
  "smart_status": {"passed": true},
  "ata_smart_attributes": {"revision": 16, "table": [
    {"id": 1, "name": "Raw_Read_Error_Rate", "value": 200, "worst": 200, "thresh": 51, "when_failed": "",
     "raw": {"value": 14, "string": "14"}},
    {"id": 3, "name": "Spin_Up_Time", "value": 175, "worst": 172, "thresh": 21, "when_failed": "",
     "raw": {"value": 2233, "string": "2233"}},
    {"id": 5, "name": "Reallocated_Sector_Ct", "value": 188, "worst": 188, "thresh": 140, "when_failed": "",
     "raw": {"value": 1184, "string": "1184"}},
    {"id": 9, "name": "Power_On_Hours", "value": 48, "worst": 48, "thresh": 0, "when_failed": "",
     "raw": {"value": 38211, "string": "38211"}},
    {"id": 194, "name": "Temperature_Celsius", "value": 106, "worst": 95, "thresh": 0, "when_failed": "",
     "raw": {"value": 41, "string": "41"}},
    {"id": 196, "name": "Reallocated_Event_Count", "value": 1, "worst": 1, "thresh": 0, "when_failed": "",
     "raw": {"value": 312, "string": "312"}},
    {"id": 197, "name": "Current_Pending_Sector", "value": 200, "worst": 200, "thresh": 0, "when_failed": "",
     "raw": {"value": 27, "string": "27"}},
    {"id": 198, "name": "Offline_Uncorrectable", "value": 200, "worst": 200, "thresh": 0, "when_failed": "",
     "raw": {"value": 3, "string": "3"}},
    {"id": 199, "name": "UDMA_CRC_Error_Count", "value": 200, "worst": 200, "thresh": 0, "when_failed": "",
     "raw": {"value": 0, "string": "0"}},
    {"id": 200, "name": "Multi_Zone_Error_Rate", "value": 100, "worst": 1, "thresh": 0, "when_failed": "past",
     "raw": {"value": 851, "string": "851"}}
  ]},
  "power_on_time": {"hours": 38211},
  "power_cycle_count": 1520,
  "temperature": {"current": 41},
  "ata_smart_error_log": {"summary": {"revision": 1, "count": 52}}
})json";

// Attributes 05, C4, C5 and C6 warn because of their raw counts 1184, 312, 27 and 3, although the
// normalised values are above their thresholds (188 against 140 for the first). A raw count alone
// is not enough: 01 has 14 and stays ok, as does C8 with 851 and a past failure. C4 warns in the
// table but gets no row in the details. Without a wear attribute health_pct is null, and without
// attribute 241 so is host_writes. The two transfer speeds differ here, so the highest follows in
// brackets.
const char* const kAtaFailingReport = R"json({
  "available": true, "status": "failing", "summary": "Este disco mostra sinais sérios de defeito.",
  "details": [["Modelo", "WDC WD10EZEX-08WN4A0"], ["Nº de série", "WD-WCC6Y1234567"], ["Horas ligado", "38211"],
              ["Temperatura", "41 °C"], ["Autoavaliação SMART", "aprovado"], ["Setores realocados", "1184"],
              ["Setores pendentes de realocação", "27"], ["Setores incorrigíveis offline", "3"],
              ["Erros registrados no log do disco", "52"]],
  "advice": ["Crie a imagem do disco primeiro (botão \"Criar imagem\" ou `zelto image`) e varra a cópia. Cada leitura extra pode piorar um disco com defeito."],
  "info": [["Modelo", "WDC WD10EZEX-08WN4A0"], ["Firmware", "01.01A01"], ["Nº de série", "WD-WCC6Y1234567"],
           ["Família", "Western Digital Blue"], ["Interface", "SATA 3.0"],
           ["Modo de transferência", "3.0 Gb/s (máx. 6.0 Gb/s)"], ["Capacidade", "1,0 TB"], ["Rotação", "7200 RPM"],
           ["Formato", "3.5 inches"], ["Recursos", "S.M.A.R.T."]],
  "health_pct": null, "temperature_c": 41, "power_on_hours": 38211, "power_cycles": 1520,
  "host_reads": null, "host_writes": null,
  "attributes": [
    {"id": "01", "name": "Raw Read Error Rate", "value": 200, "worst": 200, "thresh": 51, "raw": "14", "status": "ok"},
    {"id": "03", "name": "Spin Up Time", "value": 175, "worst": 172, "thresh": 21, "raw": "2233", "status": "ok"},
    {"id": "05", "name": "Reallocated Sector Ct", "value": 188, "worst": 188, "thresh": 140, "raw": "1184",
     "status": "warning"},
    {"id": "09", "name": "Power On Hours", "value": 48, "worst": 48, "thresh": 0, "raw": "38211", "status": "ok"},
    {"id": "C2", "name": "Temperature Celsius", "value": 106, "worst": 95, "thresh": 0, "raw": "41", "status": "ok"},
    {"id": "C4", "name": "Reallocated Event Count", "value": 1, "worst": 1, "thresh": 0, "raw": "312",
     "status": "warning"},
    {"id": "C5", "name": "Current Pending Sector", "value": 200, "worst": 200, "thresh": 0, "raw": "27",
     "status": "warning"},
    {"id": "C6", "name": "Offline Uncorrectable", "value": 200, "worst": 200, "thresh": 0, "raw": "3",
     "status": "warning"},
    {"id": "C7", "name": "UDMA CRC Error Count", "value": 200, "worst": 200, "thresh": 0, "raw": "0", "status": "ok"},
    {"id": "C8", "name": "Multi Zone Error Rate", "value": 100, "worst": 1, "thresh": 0, "raw": "851", "status": "ok"}],
  "disk": "/dev/null", "partition": null
})json";

// The log holds both data_units_read and host_reads. The second is a number of commands, not an
// amount of data, and must not end up in the report's field of the same name.
const char* const kNvme = R"json({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "exit_status": 0},
  "device": {"name": "/dev/nvme0", "info_name": "/dev/nvme0", "type": "nvme", "protocol": "NVMe"},
  "model_name": "Samsung SSD 970 EVO Plus 1TB",
  "serial_number": "S4EWNX0R123456",
  "firmware_version": "2B2QEXM7",
  "nvme_pci_vendor": {"id": 5197, "subsystem_id": 5197},
  "nvme_ieee_oui_identifier": 9528,
  "nvme_total_capacity": 1000204886016,
  "nvme_unallocated_capacity": 0,
  "nvme_version": {"string": "1.3", "value": 66304},
  "nvme_number_of_namespaces": 1,
  "user_capacity": {"blocks": 1953525168, "bytes": 1000204886016},
  "logical_block_size": 512,
  "smart_support": {"available": true, "enabled": true},
  "smart_status": {"passed": true, "nvme": {"value": 0}},
  "nvme_smart_health_information_log": {
    "critical_warning": 0, "temperature": 39, "available_spare": 100, "available_spare_threshold": 10,
    "percentage_used": 2, "data_units_read": 31234567, "data_units_written": 45678901, "host_reads": 412345678,
    "host_writes": 598765432, "controller_busy_time": 1234, "power_cycles": 1021, "power_on_hours": 5678,
    "unsafe_shutdowns": 63, "media_errors": 0, "num_err_log_entries": 2021, "warning_temp_time": 0,
    "critical_comp_time": 0, "temperature_sensors": [39, 44]
  },
  "temperature": {"current": 39},
  "power_cycle_count": 1021,
  "power_on_time": {"hours": 5678}
})json";

// Data units are turned into bytes at 512000 each: 31234567 * 512000 = 15992098304000 read and
// 45678901 * 512000 = 23387597312000 written. health_pct is 100 minus the 2 percent used. NVMe has
// no numbered attributes, so the rows are numbered in a fixed order in hexadecimal, which makes
// the tenth 0A, and value, worst and thresh are null. The 2021 error log entries leave the status
// at "ok", and log fields after that one get no row.
const char* const kNvmeReport = R"json({
  "available": true, "status": "ok", "summary": "Nenhum sinal de defeito encontrado pelo SMART.",
  "details": [["Modelo", "Samsung SSD 970 EVO Plus 1TB"], ["Nº de série", "S4EWNX0R123456"], ["Horas ligado", "5678"],
              ["Temperatura", "39 °C"], ["Autoavaliação SMART", "aprovado"], ["Vida útil usada", "2%"]],
  "advice": [],
  "info": [["Modelo", "Samsung SSD 970 EVO Plus 1TB"], ["Firmware", "2B2QEXM7"], ["Nº de série", "S4EWNX0R123456"],
           ["Interface", "NVM Express"], ["Capacidade", "1,0 TB"], ["Recursos", "S.M.A.R.T."]],
  "health_pct": 98, "temperature_c": 39, "power_on_hours": 5678, "power_cycles": 1021,
  "host_reads": 15992098304000, "host_writes": 23387597312000,
  "attributes": [
    {"id": "01", "name": "Critical Warning", "value": null, "worst": null, "thresh": null, "raw": "0", "status": "ok"},
    {"id": "02", "name": "Composite Temperature", "value": null, "worst": null, "thresh": null, "raw": "39", "status": "ok"},
    {"id": "03", "name": "Available Spare", "value": null, "worst": null, "thresh": null, "raw": "100", "status": "ok"},
    {"id": "04", "name": "Available Spare Threshold", "value": null, "worst": null, "thresh": null, "raw": "10",
     "status": "ok"},
    {"id": "05", "name": "Percentage Used", "value": null, "worst": null, "thresh": null, "raw": "2", "status": "ok"},
    {"id": "06", "name": "Data Units Read", "value": null, "worst": null, "thresh": null, "raw": "31234567",
     "status": "ok"},
    {"id": "07", "name": "Data Units Written", "value": null, "worst": null, "thresh": null, "raw": "45678901",
     "status": "ok"},
    {"id": "08", "name": "Host Read Commands", "value": null, "worst": null, "thresh": null, "raw": "412345678",
     "status": "ok"},
    {"id": "09", "name": "Host Write Commands", "value": null, "worst": null, "thresh": null, "raw": "598765432",
     "status": "ok"},
    {"id": "0A", "name": "Controller Busy Time", "value": null, "worst": null, "thresh": null, "raw": "1234",
     "status": "ok"},
    {"id": "0B", "name": "Power Cycles", "value": null, "worst": null, "thresh": null, "raw": "1021", "status": "ok"},
    {"id": "0C", "name": "Power On Hours", "value": null, "worst": null, "thresh": null, "raw": "5678", "status": "ok"},
    {"id": "0D", "name": "Unsafe Shutdowns", "value": null, "worst": null, "thresh": null, "raw": "63", "status": "ok"},
    {"id": "0E", "name": "Media and Data Integrity Errors", "value": null, "worst": null, "thresh": null, "raw": "0",
     "status": "ok"},
    {"id": "0F", "name": "Number of Error Information Log Entries", "value": null, "worst": null, "thresh": null,
     "raw": "2021", "status": "ok"}],
  "disk": "/dev/null", "partition": null
})json";

// What "{}" gives: a JSON object was read, so the report is available and, with nothing found in
// it, "ok". Compare the next constant, where nothing usable was read.
const char* const kEmptyReport = R"json({
  "available": true, "status": "ok", "summary": "Nenhum sinal de defeito encontrado pelo SMART.",
  "details": [], "advice": [], "info": [], "health_pct": null, "temperature_c": null, "power_on_hours": null,
  "power_cycles": null, "host_reads": null, "host_writes": null, "attributes": [], "disk": "/dev/null",
  "partition": null
})json";

// The disk is still filled in, since it was examined; a path that is not a device gets a report
// with an empty disk instead.
const char* const kUnreadableReport = R"json({
  "available": false, "status": "unknown",
  "summary": "O SMART não pôde ser lido. Instale o pacote smartmontools (comando smartctl) e rode como administrador para ver a saúde do disco.",
  "details": [], "advice": [], "info": [], "health_pct": null, "temperature_c": null, "power_on_hours": null,
  "power_cycles": null, "host_reads": null, "host_writes": null, "attributes": [], "disk": "/dev/null",
  "partition": null
})json";

// A stand-in for smartctl: records its arguments, prints a fixture and exits
// with the given status (or runs the given shell body instead).
class FakeSmartctl {
 public:
  // The output goes into a file of its own that the script prints with cat, so quotes and back
  // slashes in the JSON need no shell quoting.
  explicit FakeSmartctl(const std::string& output, int exit_code = 0) {
    write_fixture(output);
    write_script("cat \"" + (dir_ / "out.json").string() + "\"\nexit " + std::to_string(exit_code) + "\n");
  }
  // The object is built directly in the caller's variable, so the temporary folder whose path is
  // written into the script is neither copied nor moved.
  static FakeSmartctl with_body(const std::string& body) { return FakeSmartctl(body, Body{}); }

  // The returned setup holds a path inside dir_, so the FakeSmartctl must live until the call that
  // uses the setup has ended. The 10 seconds only bound a stuck run; the test of hanging programs
  // sets a much shorter time.
  HealthSetup setup(const SystemPaths& paths) const {
    HealthSetup s;
    s.paths = paths;
    s.smartctl = (dir_ / "smartctl").string();
    s.timeout = 10s;
    return s;
  }
  // The arguments of the last run, one per line; empty when it never ran.
  std::string args() const {
    // When the script has not run there is no such file; reading from the unopened stream ends at
    // once and gives "".
    std::ifstream f(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  // Empty tag type that selects the private constructor. Without it a lone string would be taken
  // by the public one, as output to print and not as shell code to run.
  struct Body {};
  FakeSmartctl(const std::string& body, Body) { write_script(body); }
  void write_fixture(const std::string& output) { std::ofstream(dir_ / "out.json", std::ios::binary) << output; }
  // Every script starts by writing its arguments to the file args(), one per line, before the body
  // runs, so they are recorded even when the body hangs or is killed. The redirection overwrites,
  // so args() shows the latest run.
  void write_script(const std::string& body) {
    const fs::path script = dir_ / "smartctl";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and started. Without the execute bit set next, it could not be run as
    // a program.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / "args").string() << "\"\n" << body;
    ::chmod(script.c_str(), 0755);
  }
  test::TempDir dir_;
};

// Both sides of a comparison are dumped with the same indent, and the JSON type sorts object keys,
// so the order in which the constants list their fields does not matter.
std::string encoded(const HealthReport& r) { return health_report_to_value(r).dump(1); }

TEST(Health, SmartFixturesGiveTheirReports) {
  test::FakeSysfs sys;
  struct Case {
    const char* name;
    std::string output;
    int exit_code;
    // Null when no whole report is given; the case is then checked field by field.
    const char* report;
  };
  // An error message makes the output unreadable only when no health data stands beside it. The
  // presence of the key is what counts: an empty attribute object is enough here, and so are an
  // empty smart_status and a null NVMe log in the next two.
  const std::string error_with_data =
      R"({"smartctl": {"messages": [{"severity": "error", "string": "x"}]}, "ata_smart_attributes": {}})";
  const std::string error_with_status =
      R"({"smartctl": {"messages": [{"severity": "warning"}, {"severity": "error"}]}, "smart_status": {}})";
  const std::string error_with_nvme_log =
      R"({"smartctl": {"messages": [{"severity": "error"}]}, "nvme_smart_health_information_log": null})";
  // The last two entries have the wrong shape, a bare string and a list in place of the severity
  // text. They must be passed over without a type error and without counting as errors.
  const std::string other_severities =
      R"({"smartctl": {"messages": [{"severity": "warning"}, {"severity": "information"}, "error", {"severity": ["error"]}]}})";
  // The error comes second, so looking at the first message alone would miss it.
  const std::string error_second =
      R"({"smartctl": {"messages": [{"severity": "information"}, {"string": "x", "severity": "error"}]}})";
  // Exit codes vary on purpose: 192 and 4 still give full reports, while 1 and 2 end as unreadable
  // because of the error message in the output, not because of the code.
  const Case cases[] = {
      {"ATA healthy", kAtaHealthy, 0, kAtaHealthyReport},
      {"ATA failing, smartctl's error bits ignored", kAtaFailing, 192, kAtaFailingReport},
      {"NVMe", kNvme, 0, kNvmeReport},
      {"empty object", "{}", 0, kEmptyReport},
      {"this machine's virtio disk: an error without data", kVirtioError, 1, kUnreadableReport},
      {"an error as the second message", error_second, 2, kUnreadableReport},
      {"an error beside attributes is read", error_with_data, 4, kEmptyReport},
      {"an error beside a self-assessment is read", error_with_status, 4, kEmptyReport},
      {"an error beside an NVMe log is read", error_with_nvme_log, 4, nullptr},
      {"severities other than error are ignored", other_severities, 0, kEmptyReport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the arguments checked below cannot stem from an earlier run.
    const FakeSmartctl smartctl(c.output, c.exit_code);
    const HealthReport r = health("/dev/null", smartctl.setup(sys.paths()));
    EXPECT_EQ(smartctl.args(), "--json=o\n-a\n/dev/null\n");
    if (c.report) {
      EXPECT_EQ(encoded(r), json::parse(c.report).dump(1));
    } else {
      // The null log has no values to show, but its key alone is enough to list S.M.A.R.T. among
      // the features.
      EXPECT_EQ(r.status, "ok");
      EXPECT_TRUE(r.available);
      EXPECT_EQ(r.info, (std::vector<LabelledText>{{"Recursos", "S.M.A.R.T."}}));
    }
  }
}

TEST(Health, PathsThatAreNotDevicesHaveNoSmart) {
  test::TempDir dir;
  std::ofstream(dir / "disk.img") << "not a disk";
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "disk.img", dir / "link");
  // Would give an "ok" report if it were run, so a path wrongly taken for a device shows up in the
  // comparison as well as in the recorded arguments.
  const FakeSmartctl smartctl(kAtaHealthy);
  // A regular file, a folder, a link to a regular file, a path that does not exist and an empty
  // path all get the same answer: anything that is not a device is treated as a disk image.
  for (const fs::path& p : {dir / "disk.img", dir / "folder", dir / "link", dir / "missing", fs::path("")}) {
    SCOPED_TRACE(p);
    const HealthReport r = health(p.string(), smartctl.setup(SystemPaths{}));
    HealthReport expected = unavailable_report(std::string(kNoSmartForImage));
    EXPECT_EQ(r, expected);
    EXPECT_EQ(r.summary, "Imagem de disco: não há SMART para avaliar.");
    EXPECT_EQ(r.disk, "");
    EXPECT_FALSE(r.partition);
  }
  EXPECT_EQ(smartctl.args(), "");  // never ran
}

TEST(Health, PartitionIsReportedAgainstItsDisk) {
  test::FakeSysfs sys;
  sys.add_disk("sda", {{"size", "100\n"}}, {"sda1", "sda2"});
  sys.add_disk("nvme0n1", {{"size", "100\n"}}, {"nvme0n1p1", "nvme0n1p2"});
  struct Case {
    const char* path;
    const char* argument;
    // Set when the path given was a partition; empty when it was already the whole disk.
    std::optional<std::string> partition;
  };
  // The argument column is what smartctl must receive: /dev/sda for /dev/sda1, but /dev/nvme0n1
  // for /dev/nvme0n1p2, where cutting the trailing digits would leave nvme0n1p. /dev/sdq is not in
  // the fake sysfs and is passed on as it is.
  const Case cases[] = {
      {"/dev/sda1", "/dev/sda", "/dev/sda1"},
      {"/dev/sda", "/dev/sda", std::nullopt},
      {"/dev/nvme0n1p2", "/dev/nvme0n1", "/dev/nvme0n1p2"},
      {"/dev/nvme0n1", "/dev/nvme0n1", std::nullopt},
      {"/dev/sdq", "/dev/sdq", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FakeSmartctl smartctl(kAtaFailing);
    const HealthReport r = examine_disk(c.path, smartctl.setup(sys.paths()));
    EXPECT_EQ(smartctl.args(), std::string("--json=o\n-a\n") + c.argument + "\n");
    EXPECT_EQ(r.disk, c.argument);
    EXPECT_EQ(r.partition, c.partition);
    EXPECT_EQ(r.status, "failing");
  }
}

TEST(Health, DiskOfPartition) {
  test::FakeSysfs sys;
  sys.add_disk("sda", {{"size", "100\n"}}, {"sda1"});
  sys.add_disk("nvme0n1", {{"size", "100\n"}}, {"nvme0n1p2"});
  // A device folder that claims to be a partition but sits at the top.
  fs::create_directories(sys.root() / "class/block/odd");
  // The answer is the name of the folder that holds the partition's own folder. For sda1 that is
  // sda; this one lies directly in class/block, so the case below expects /dev/block.
  std::ofstream(sys.root() / "class/block/odd/partition") << "1";
  struct Case {
    std::string path;
    std::string disk;
  };
  // Names unknown to sysfs, such as sdz9, come back unchanged even though they look like
  // partitions. A bare name and a doubled /dev/ prefix still lead to the disk, and an empty path
  // stays empty instead of becoming "/dev/".
  const Case cases[] = {
      {"/dev/sda1", "/dev/sda"},          {"/dev/nvme0n1p2", "/dev/nvme0n1"}, {"/dev/sda", "/dev/sda"},
      {"/dev/sdz9", "/dev/sdz9"},         {"sda1", "/dev/sda"},              {"/dev//dev/sda1", "/dev/sda"},
      {"/dev/odd", "/dev/block"},         {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(disk_of_partition(c.path, sys.paths()), c.disk);
  }
}

TEST(Health, SmartctlDeviceArgument) {
  struct Case {
    std::string disk;
    std::string argument;
  };
  // Drive numbers become letters counted from a: 1 gives b, 25 gives z, and "+007" is 7 and gives
  // h. Numbers from 26 to 255 are held at z, as 255 shows, while 256, numbers too long to parse, a
  // minus sign or trailing text leave the whole name untouched. For /dev/rdisk names the r is
  // dropped, with or without a number behind it.
  const Case cases[] = {
      {"/dev/sda", "/dev/sda"},
      {"\\\\.\\PhysicalDrive0", "/dev/sda"},
      {"\\\\.\\PhysicalDrive1", "/dev/sdb"},
      {"\\\\.\\PhysicalDrive25", "/dev/sdz"},
      {"\\\\.\\PhysicalDrive255", "/dev/sdz"},
      {"\\\\.\\PhysicalDrive+007", "/dev/sdh"},
      {"\\\\.\\PhysicalDrive256", "\\\\.\\PhysicalDrive256"},
      {"\\\\.\\PhysicalDrive99999999999999999999", "\\\\.\\PhysicalDrive99999999999999999999"},
      {"\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive"},
      {"\\\\.\\PhysicalDrive1x", "\\\\.\\PhysicalDrive1x"},
      {"\\\\.\\PhysicalDrive-1", "\\\\.\\PhysicalDrive-1"},
      {"/dev/rdisk2", "/dev/disk2"},
      {"/dev/rdisk", "/dev/disk"},
      {"-d", "./-d"},  // never taken for an option
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    EXPECT_EQ(smartctl_device_argument(c.disk), c.argument);
  }
}

TEST(Health, IoErrorCountText) {
  struct Case {
    std::string text;
    std::optional<uint64_t> count;
  };
  // Digits are hexadecimal with or without a prefix: "1A" is 1 * 16 + 10 = 26. A lower-case 0x may
  // be repeated and a plus may follow it, but 0X is refused. Sixteen f's are 2^64 - 1 and still
  // fit; one more digit gives no value instead of a wrapped one. In the last case the literal is
  // split in two because the 7 would otherwise be read as part of the escape \x80.
  const Case cases[] = {
      {"0x1a\n", 26},      {"0x0", 0},     {"1A", 26},         {" 0x0x1a \n", 26},      {"+ff", 255},
      {"0x+10", 16},       {"0X1a", {}},   {"", {}},           {"0x", {}},             {"+", {}},
      {"-1", {}},          {"1g", {}},     {"0x ff", {}},      {"ffffffffffffffff", UINT64_MAX},
      {"1ffffffffffffffff", {}},           {"0x0x", {}},       {"\xE3\x80\x80" "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ioerr_count(c.text), c.count);
  }
}

TEST(Health, KernelIoErrorsAreAdded) {
  // Two outputs that already have a verdict of their own, failing and warning, to show that the
  // kernel's count adds a row without changing that verdict.
  const std::string failing_self_test = R"json({"smart_status": {"passed": false}})json";
  const std::string hot = R"json({"temperature": {"current": 70}})json";
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> counters;  // kernel name → ioerr_cnt content
    std::optional<std::string> smartctl_output;   // absent: smartctl is missing
    std::string status;
    std::string summary;
    std::vector<LabelledText> details;
    // Number of copies of kAdvice expected. It is 1 where both SMART and the kernel report
    // trouble, so the advice must not be added twice.
    size_t advice;
    bool available;
  };
  // The counter is looked up under the name given, then under that name without its trailing
  // digits if the first gives no number. So sda1 falls back to sda, but nvme0n1p1 to nvme0n1p,
  // which explains the last two cases. A readable 0 is an answer and ends the search. A count
  // above 0 turns "ok" or "unknown" into "warning" with its own summary, and makes the report
  // available even without smartctl; failing and warning reports keep their status and summary.
  const Case cases[] = {
      {"missing smartctl, counter under the disk", "/dev/sda1", {{"sda", "0x1a\n"}}, std::nullopt, "warning", kIoErrors,
       {{kIoLabel, "26"}}, 1, true},
      {"missing smartctl, no counter", "/dev/sda1", {}, std::nullopt, "unknown", kUnreadable, {}, 0, false},
      {"missing smartctl, counter 0", "/dev/sda", {{"sda", "0x0\n"}}, std::nullopt, "unknown", kUnreadable, {}, 0,
       false},
      {"the partition's own counter first", "/dev/sda1", {{"sda1", "0x2"}, {"sda", "0x1a"}}, "{}", "warning", kIoErrors,
       {{kIoLabel, "2"}}, 1, true},
      {"an unreadable partition counter falls back", "/dev/sda1", {{"sda1", "zz"}, {"sda", "0x1a"}}, "{}", "warning",
       kIoErrors, {{kIoLabel, "26"}}, 1, true},
      {"a partition counter of 0 ends the search", "/dev/sda1", {{"sda1", "0x0"}, {"sda", "0x1a"}}, "{}", "ok",
       "Nenhum sinal de defeito encontrado pelo SMART.", {}, 0, true},
      {"0 keeps an ok report ok", "/dev/sda", {{"sda", "0x0"}}, "{}", "ok",
       "Nenhum sinal de defeito encontrado pelo SMART.", {}, 0, true},
      {"a failing report stays failing", "/dev/sda", {{"sda", "0x3"}}, failing_self_test, "failing",
       "Este disco mostra sinais sérios de defeito.",
       {{"Autoavaliação SMART", "REPROVADO: o próprio disco prevê falha"}, {kIoLabel, "3"}}, 1, true},
      {"a warning report stays as it was", "/dev/sda", {{"sda", "1"}}, hot, "warning",
       "Este disco mostra sinais de desgaste ou erros.", {{"Temperatura", "70 °C (alta)"}, {kIoLabel, "1"}}, 1, true},
      {"NVMe partitions never look under the disk", "/dev/nvme0n1p1", {{"nvme0n1", "0x5"}}, "{}", "ok",
       "Nenhum sinal de defeito encontrado pelo SMART.", {}, 0, true},
      {"NVMe partitions look under the name without digits", "/dev/nvme0n1p1", {{"nvme0n1p", "0x5"}}, "{}", "warning",
       kIoErrors, {{kIoLabel, "5"}}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeSysfs sys;
    sys.add_disk("sda", {{"size", "100\n"}}, {"sda1"});
    sys.add_disk("nvme0n1", {{"size", "100\n"}}, {"nvme0n1p1"});
    // An empty map writes no counter file at all, which is a different case from a counter of 0.
    for (const auto& [name, content] : c.counters) sys.put_block_file(name, "device/ioerr_cnt", content);
    const FakeSmartctl smartctl(c.smartctl_output.value_or(""));
    HealthSetup setup = smartctl.setup(sys.paths());
    // Points at a program that does not exist. The fake made above with an empty output would run
    // and fail in another way.
    if (!c.smartctl_output) setup.smartctl = (sys.root() / "no-smartctl-here").string();
    const HealthReport r = examine_disk(c.path, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.details, c.details);
    EXPECT_EQ(r.advice, std::vector<std::string>(c.advice, kAdvice));
    EXPECT_EQ(r.available, c.available);
  }
}

TEST(Health, SmartctlThatCannotBeReadGivesTheUnreadableReport) {
  test::FakeSysfs sys;
  struct Case {
    const char* name;
    std::string body;
  };
  // Several of these are valid JSON that still must be refused because the top level is not an
  // object: the array, the number and null. In the oversized case 4194305 blanks, one more than 4
  // MiB, precede a valid "{}", so it is the amount of output and not the syntax that makes it
  // unreadable. The nested case opens 20000 brackets and closes none; it must end in a report and
  // not in a crash.
  const Case cases[] = {
      {"empty output", "exit 0\n"},
      {"not JSON", "echo 'smartctl: command failed'\n"},
      {"binary garbage", "printf '\\377\\376\\000x'\n"},
      {"cut-off JSON", "printf '{\"model_name\": \"x\", '\n"},
      {"JSON followed by more", "echo '{} {}'\n"},
      {"an array", "echo '[{\"smart_status\": {\"passed\": true}}]'\n"},
      {"a number", "echo 42\n"},
      {"null", "echo null\n"},
      {"a string with invalid UTF-8", "printf '{\"model_name\": \"\\377\"}'\n"},
      {"more output than any report", "head -c 4194305 /dev/zero | tr '\\000' ' '; echo '{}'\n"},
      {"deep nesting", "i=0; while [ $i -lt 20000 ]; do printf '['; i=$((i+1)); done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeSmartctl smartctl = FakeSmartctl::with_body(c.body);
    const HealthReport r = health("/dev/null", smartctl.setup(sys.paths()));
    EXPECT_EQ(encoded(r), json::parse(kUnreadableReport).dump(1));
  }
}

TEST(Health, MissingSmartctlGivesTheUnreadableReport) {
  test::FakeSysfs sys;
  test::TempDir dir;
  // A file created through a stream has no execute permission, so this script exists and is
  // correct but cannot be started.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\necho '{}'\n";
  // Three ways to fail at the start: a path that does not exist, a file that may not be executed,
  // and a bare program name without a folder.
  for (const std::string& program :
       {(dir / "missing").string(), (dir / "not-executable").string(), std::string("zelto-no-such-smartctl")}) {
    SCOPED_TRACE(program);
    HealthSetup setup;
    setup.paths = sys.paths();
    setup.smartctl = program;
    EXPECT_EQ(encoded(health("/dev/null", setup)), json::parse(kUnreadableReport).dump(1));
  }
}

TEST(Health, HangingSmartctlIsStoppedAndGivesTheUnreadableReport) {
  test::FakeSysfs sys;
  // The first prints nothing and the second half a report. The third prints a whole report and
  // closes its output before sleeping, so waiting for the end of the output is not enough: the
  // time limit must cover the program's exit too, and the complete "{}" is not used.
  for (const char* body : {"sleep 30\n", "printf '{\"model_name\": \"x\"'; sleep 30\n", "echo '{}'; exec >&-; sleep 30\n"}) {
    SCOPED_TRACE(body);
    const FakeSmartctl smartctl = FakeSmartctl::with_body(body);
    HealthSetup setup = smartctl.setup(sys.paths());
    setup.timeout = 300ms;
    const auto start = Clock::now();
    const HealthReport r = health("/dev/null", setup);
    // The scripts sleep 30 seconds and the limit is 300 ms. Five seconds lies well between, so a
    // busy machine passes while a run that waits for the sleep fails.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(encoded(r), json::parse(kUnreadableReport).dump(1));
  }
}

TEST(Health, SmartctlKilledAfterAWholeReportIsStillRead) {
  test::FakeSysfs sys;
  // The shell kills itself after printing. An end by signal is ignored like a non-zero exit code
  // as long as the output is whole; it is running out of time that discards a complete report.
  const FakeSmartctl smartctl = FakeSmartctl::with_body("echo '{}'; kill -KILL $$\n");
  EXPECT_EQ(encoded(health("/dev/null", smartctl.setup(sys.paths()))), json::parse(kEmptyReport).dump(1));
}

TEST(Health, ThisMachinesFirstDiskWithTheRealSmartctl) {
  const auto disks = devices();
  // Must come before the calls to front(), which is undefined on an empty list.
  if (disks.empty()) GTEST_SKIP() << "no disk on this machine";
  test::require_tool("smartctl");
  const auto start = Clock::now();
  // Called without a setup, so the defaults apply: the real smartctl and the system's own paths.
  const HealthReport r = health(disks.front().path);
  EXPECT_LT(Clock::now() - start, 70s);
  // devices() lists whole disks, so the path must come back unchanged and without a partition.
  EXPECT_EQ(r.disk, disks.front().path);
  EXPECT_FALSE(r.partition);
  EXPECT_TRUE(r.status == "ok" || r.status == "warning" || r.status == "failing" || r.status == "unknown");
  // The reverse is not checked: with smartctl unreadable, errors counted by the kernel still give
  // "warning" and an available report.
  if (r.status == "unknown") {
    EXPECT_FALSE(r.available);
    EXPECT_EQ(r.summary, kUnreadable);
  }
  // A virtio disk has no SMART: smartctl reports an error and nothing else.
  if (disks.front().path == "/dev/vda") {
    EXPECT_EQ(r.status, "unknown");
  }
}

}  // namespace
}  // namespace zelto
