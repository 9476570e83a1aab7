#pragma once
// A JobSink that keeps every report, in order, for tests of the scan.

#include <string>
#include <vector>

#include "scan/job_sink.hpp"

namespace zelto::test {

class RecordingSink final : public JobSink {
 public:
  void add_found(Found file) override { found.push_back(std::move(file)); }
  void raise_confidence(uint64_t id, Confidence c) override {
    raised.push_back(std::to_string(id) + " " + std::string(enum_name(c)));
  }
  void update_found(Found file) override { updated.push_back(std::move(file)); }
  void set_progress(std::string_view phase, uint64_t d, uint64_t t) override {
    if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
    done = d;
    total = t;
  }
  void add_warning(std::string_view text) override { warnings.emplace_back(text); }
  void set_layout(const DiskLayout& l) override { layouts.push_back(l); }
  void listed_checked(uint64_t id, const WholeCheckResult& result) override { checked.emplace_back(id, result.verdict); }

  std::vector<Found> found;
  std::vector<std::string> raised;
  std::vector<Found> updated;
  std::vector<std::string> phases;  // each phase once per change
  uint64_t done = 0, total = 0;
  std::vector<std::string> warnings;
  std::vector<DiskLayout> layouts;
  std::vector<std::pair<uint64_t, WholeCheck>> checked;
};

}  // namespace zelto::test
