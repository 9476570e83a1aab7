#pragma once
// Files read through a RAID geometry that discovery found (no metadata
// described the array, and the examiner did not give it whole): each is only
// as right as the geometry. Every such file carries a note saying so, and
// keeps "alta" only when its own content checked whole: a carved file's
// (carving's own decode or walk to the end), or for a file a file system
// lists, its bytes read whole and checked by their format here. Such a file
// whose format is recognised and does not check is "baixa"; one that cannot
// be checked is at most "média".

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scan/job_sink.hpp"
#include "source/byte_source.hpp"
#include "types/layout.hpp"

namespace zelto {

inline constexpr std::string_view kDiscoveredNote =
    "lido por uma geometria de RAID descoberta, não descrita por metadados: confira o conteúdo";

// A JobSink that applies the rule above to the files passed on to `inner`.
// The carving helpers report through it from their own threads.
class DiscoveredGeometrySink final : public JobSink {
 public:
  DiscoveredGeometrySink(JobSink& inner, const ByteSource& source, std::vector<Gap> ranges)
      : inner_(inner), source_(source), ranges_(std::move(ranges)) {}

  // Whether the volume starting at `offset` lies in a discovered range:
  // the files its reader lists are read through the geometry even where
  // they hold no offset of their own (resident data).
  bool covers(uint64_t offset) const;
  // While set, every file passed on is taken as read through the geometry
  // (the files of one volume's reader).
  void set_volume(bool discovered) { volume_ = discovered; }

  void add_found(Found file) override;
  void raise_confidence(uint64_t id, Confidence confidence) override;
  void update_found(Found file) override;
  void set_progress(std::string_view phase, uint64_t done, uint64_t total) override {
    inner_.set_progress(phase, done, total);
  }
  void add_warning(std::string_view text) override { inner_.add_warning(text); }
  void set_layout(const DiskLayout& layout) override { inner_.set_layout(layout); }
  void listed_checked(uint64_t id, const WholeCheckResult& result) override { inner_.listed_checked(id, result); }
  void stored_digests_checked(const StoredDigests& stored, bool match) override {
    inner_.stored_digests_checked(stored, match);
  }

 private:
  void cap(Found& file);

  JobSink& inner_;
  const ByteSource& source_;
  const std::vector<Gap> ranges_;
  bool volume_ = false;  // the scan thread's only
  std::mutex mutex_;
  // The highest confidence each capped file may be raised to.
  std::unordered_map<uint64_t, Confidence> ceiling_;
};

}  // namespace zelto
