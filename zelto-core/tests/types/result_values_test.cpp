#include "types/result_values.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(ResultValues, DeviceKeysAreAllPresentAndSorted) {
  struct Case {
    const char* name;
    Device device;
    const char* text;
  };
  Device bare;
  bare.path = "/dev/sda";
  bare.name = "sda";
  bare.size = 512;
  bare.kind = "SSD";
  Device full = bare;
  full.name = "ST2000DM008";
  full.size = 18446744073709551615ull;
  full.kind = "HD";
  full.removable = true;
  full.model = "ST2000DM008";
  full.mounted_at = {"/", "/media/ana/My Disk"};
  full.readable = true;
  full.trim = false;
  const Case cases[] = {
      {"absent values are null, no mounts an empty array", bare,
       R"({"kind":"SSD","model":null,"mounted_at":[],"name":"sda","path":"/dev/sda","readable":false,)"
       R"("removable":false,"size":512,"trim":null})"},
      {"every value present", full,
       R"({"kind":"HD","model":"ST2000DM008","mounted_at":["/","/media/ana/My Disk"],"name":"ST2000DM008",)"
       R"("path":"/dev/sda","readable":true,"removable":true,"size":18446744073709551615,"trim":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_to_value(c.device).dump(), c.text);
  }
}

TEST(ResultValues, HealthReportCarriesAllFifteenKeys) {
  HealthReport unknown;
  unknown.available = false;
  unknown.status = "unknown";
  unknown.summary = "Imagem de disco: não há SMART para avaliar.";
  EXPECT_EQ(health_report_to_value(unknown).dump(),
            R"({"advice":[],"attributes":[],"available":false,"details":[],"disk":"","health_pct":null,)"
            R"("host_reads":null,"host_writes":null,"info":[],"partition":null,"power_cycles":null,)"
            R"("power_on_hours":null,"status":"unknown","summary":"Imagem de disco: não há SMART para avaliar.",)"
            R"("temperature_c":null})");

  HealthReport r;
  r.available = true;
  r.status = "warning";
  r.summary = "s";
  r.details = {{"Temperatura", "60 °C (alta)"}};
  r.advice = {"a", "b"};
  r.info = {{"Modelo", "M"}, {"Firmware", "F"}};
  r.health_pct = 100;
  r.temperature_c = -5;
  r.power_on_hours = 0;
  r.power_cycles = 9223372036854775807;
  r.host_reads = 0;
  r.host_writes = 18446744073709551615ull;
  r.attributes = {{"C2", "Temperature Celsius", 64, std::nullopt, std::nullopt, "36", "ok"},
                  {"05", "Reallocated Sector Ct", -1, 0, 10, "0", "failing"}};
  r.disk = "/dev/sda";
  r.partition = "/dev/sda1";
  EXPECT_EQ(health_report_to_value(r).dump(),
            R"({"advice":["a","b"],"attributes":[)"
            R"({"id":"C2","name":"Temperature Celsius","raw":"36","status":"ok","thresh":null,"value":64,"worst":null},)"
            R"({"id":"05","name":"Reallocated Sector Ct","raw":"0","status":"failing","thresh":10,"value":-1,"worst":0}],)"
            R"json("available":true,"details":[["Temperatura","60 °C (alta)"]],"disk":"/dev/sda","health_pct":100,)json"
            R"("host_reads":0,"host_writes":18446744073709551615,"info":[["Modelo","M"],["Firmware","F"]],)"
            R"("partition":"/dev/sda1","power_cycles":9223372036854775807,"power_on_hours":0,"status":"warning",)"
            R"("summary":"s","temperature_c":-5})");
}

TEST(ResultValues, HealthPercentIsANumberNotACharacter) {
  HealthReport r;
  r.health_pct = 0;
  EXPECT_EQ(health_report_to_value(r)["health_pct"].dump(), "0");
  r.health_pct = 65;  // 'A'
  EXPECT_EQ(health_report_to_value(r)["health_pct"].dump(), "65");
}

}  // namespace
}  // namespace zelto
