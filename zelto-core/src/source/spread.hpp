#pragma once
// Spreading the independent pieces of one large request over a few cores.
// The calling thread works through the pieces itself, beside a few plain
// threads started for the call and joined before it returns, or the threads
// of a crew that one piece of work keeps for its calls and joins before it
// ends (the core keeps no pool of threads). Nested calls and many callers at
// once cannot deadlock: every call's pieces are worked by threads of its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "limits.hpp"

namespace zelto {

// Runs work(i) once for every i in [0, count) and returns when every piece
// that was started has finished (nothing of the call runs after it returns).
// Pieces are claimed in index order by the caller and by each helper that
// joins. When a piece throws, the pieces not yet claimed are skipped and the
// exception of the lowest-numbered failing piece is thrown again here: the
// one a loop over the pieces in order would have met first. work must be
// safe to call from several threads at once for different i. At most
// `most_helpers` helper threads join (and no more than spread_helper_count
// allows).
void spread_pieces(size_t count, const std::function<void(size_t)>& work,
                   unsigned most_helpers = limits::kMaxSpreadHelpers);

// Helper threads for the calls one piece of work makes one after another
// (a search spreading each step of it): started when a call first needs
// them, they wait between the calls and are ended and joined when the crew
// is, before the work that owns it returns. A call through the crew runs
// exactly as spread_pieces does, the same helpers joining it, without
// starting and joining threads for each call. Calls come from one thread at
// a time; one made from inside a piece runs as spread_pieces does.
struct SpreadTask;
class SpreadCrew {
 public:
  SpreadCrew() = default;
  ~SpreadCrew();
  SpreadCrew(const SpreadCrew&) = delete;
  SpreadCrew& operator=(const SpreadCrew&) = delete;
  // spread_pieces with this crew's helpers.
  void spread(size_t count, const std::function<void(size_t)>& work,
              unsigned most_helpers = limits::kMaxSpreadHelpers);
  // Helper threads started so far.
  size_t started() const;

 private:
  void serve(size_t index);

  mutable std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable left_;
  std::vector<std::thread> threads_;
  SpreadTask* task_ = nullptr;  // the call's pieces while it takes helpers
  uint64_t call_ = 0;     // calls made: a helper joins each at most once
  size_t wanted_ = 0;     // helpers that may join the call
  size_t inside_ = 0;     // helpers working on the call's pieces
  bool ending_ = false;
  bool busy_ = false;     // a call is running its pieces (the calling thread's own)
};

// The most helper threads one call starts from now on, at most the
// available cores less one and the call's own cap; 0 makes every call run
// on its caller alone. For measuring one thread beside many.
void set_spread_helpers(unsigned n);
// The helper threads a call with enough pieces and this cap starts now.
unsigned spread_helper_count(unsigned most_helpers = limits::kMaxSpreadHelpers);

}  // namespace zelto
