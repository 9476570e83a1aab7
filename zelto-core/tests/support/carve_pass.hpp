#pragma once
// A carver over a source, reporting to a recording job: for tests of what
// runs on the carver's findings after carving (the repair pass).

#include <atomic>
#include <cstdint>
#include <utility>

#include "scan/carve.hpp"
#include "source/byte_source.hpp"
#include "support/recording_sink.hpp"

namespace zelto::test {

struct CarvePass {
  explicit CarvePass(SourcePtr src) : source(std::move(src)), sink(*source, job, next_id, starts, {}, 0, 0) {}
  SourcePtr source;
  RecordingSink job;
  std::atomic<uint64_t> next_id{1};
  KnownStarts starts;
  CarveSink sink;
};

}  // namespace zelto::test
