#include "source/ordered_pieces.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "source/spread.hpp"

namespace zelto {
namespace {

// The shared state of one call.
struct Crew {
  size_t count = 0, slots = 0;
  const std::function<void(size_t, size_t)>* prepare = nullptr;
  SharedWork* shared = nullptr;
  std::mutex m;
  std::condition_variable cv;
  size_t claimed = 0;    // pieces [0, claimed) have been claimed
  size_t taken = 0;      // pieces [0, taken) have been taken
  size_t preparing = 0;  // pieces claimed and not yet prepared
  size_t held = 0;       // pieces held for their shared work
  uint64_t posts = 0;    // how often shared work was handed out
  bool quit = false;
  std::vector<char> prepared;             // per slot: its prepare returned
  std::vector<char> holds;                // per slot: held for its shared work
  std::vector<char> ready;                // per slot: prepared and not held
  std::vector<std::exception_ptr> error;  // per slot: what its prepare threw

  // Prepares piece i (claimed by the calling thread, `preparing` counting
  // it) and marks it ready unless it is held.
  void run(size_t i) {
    std::exception_ptr e;
    try {
      (*prepare)(i, i % slots);
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard lk(m);
    const size_t slot = i % slots;
    error[slot] = e;
    prepared[slot] = 1;
    ready[slot] = !holds[slot];
    --preparing;
    cv.notify_all();
  }

  void hold(size_t slot) {
    std::lock_guard lk(m);
    if (!holds[slot]) ++held;
    holds[slot] = 1;
  }

  void release(size_t slot) {
    {
      std::lock_guard lk(m);
      if (!holds[slot]) return;
      holds[slot] = 0;
      --held;
      ready[slot] = prepared[slot];
    }
    cv.notify_all();
  }

  // Runs one unit of shared work, the lock released meanwhile. False when
  // none was waiting; `seen` then holds the hand-outs counted before it
  // looked.
  bool share(std::unique_lock<std::mutex>& lk, uint64_t& seen) {
    if (!shared) return false;
    seen = posts;
    lk.unlock();
    const bool did = shared->run_one();
    lk.lock();
    return did;
  }

  // The caller's share while it waits for the piece in `slot`: that piece's
  // own units where the work says which they are, any unit otherwise.
  bool share_for(std::unique_lock<std::mutex>& lk, uint64_t& seen, size_t slot) {
    if (!shared || !shared->run_one_of) return share(lk, seen);
    seen = posts;
    lk.unlock();
    const bool did = shared->run_one_of(slot);
    lk.lock();
    return did;
  }

  // A helper: helps with the shared work of the pieces in flight, the
  // oldest first, and claims the next piece while it lies within `slots`
  // of the pieces taken. It stays while a piece is being prepared, whose
  // prepare may hand out more, or is held for its shared work.
  void help() noexcept {
    std::unique_lock lk(m);
    for (;;) {
      if (quit) return;
      uint64_t seen = 0;
      if (share(lk, seen)) continue;
      if (quit) return;
      if (claimed < count && claimed < taken + slots) {
        const size_t i = claimed++;
        ++preparing;
        lk.unlock();
        run(i);
        lk.lock();
        continue;
      }
      if (claimed >= count && preparing == 0 && held == 0) return;
      if (!shared || posts == seen) cv.wait(lk);
    }
  }
};

void run_pieces(size_t count, size_t slots, const std::function<void(size_t, size_t)>& prepare,
                const std::function<bool(size_t, size_t)>& take, unsigned most_helpers, SharedWork* shared) {
  if (count == 0) return;
  slots = std::max<size_t>(slots, 1);
  Crew crew;
  crew.count = count;
  crew.slots = slots;
  crew.prepare = &prepare;
  crew.shared = shared;
  if (shared) {
    shared->hold = [&crew](size_t slot) { crew.hold(slot); };
    shared->posted = [&crew] {
      {
        std::lock_guard lk(crew.m);
        ++crew.posts;
      }
      crew.cv.notify_all();
    };
    shared->release = [&crew](size_t slot) { crew.release(slot); };
  }
  crew.prepared.assign(slots, 0);
  crew.holds.assign(slots, 0);
  crew.ready.assign(slots, 0);
  crew.error.assign(slots, nullptr);
  const size_t want = std::min<size_t>({slots - 1, count - 1, spread_helper_count(most_helpers)});
  std::vector<std::thread> helpers;
  helpers.reserve(want);
  // Whatever ends the call, the helpers are told and joined first.
  struct Join {
    Crew& crew;
    std::vector<std::thread>& helpers;
    ~Join() {
      {
        std::lock_guard lk(crew.m);
        crew.quit = true;
      }
      crew.cv.notify_all();
      for (std::thread& h : helpers) h.join();
      if (crew.shared) {
        crew.shared->hold = nullptr;
        crew.shared->posted = nullptr;
        crew.shared->release = nullptr;
      }
    }
  } join{crew, helpers};
  for (size_t k = 0; k < want; ++k) {
    try {
      helpers.emplace_back([&crew] { crew.help(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the caller does it all
    }
  }
  // The caller counts as one more hand: pieces in flight stay within the
  // helpers started plus one, whatever the slots allow.
  const size_t hands = std::min(slots, helpers.size() + 1);
  for (size_t i = 0; i < count; ++i) {
    const size_t slot = i % slots;
    {
      std::unique_lock lk(crew.m);
      while (!crew.ready[slot]) {
        uint64_t seen = 0;
        if (crew.claimed <= i) {
          // Nobody has it yet: prepare it here rather than wait.
          crew.claimed = i + 1;
          ++crew.preparing;
          lk.unlock();
          crew.run(i);
          lk.lock();
        } else if (crew.share_for(lk, seen, slot)) {
          // Piece i is being prepared or held: its shared work comes before
          // a later piece.
        } else if (crew.ready[slot]) {
          break;
        } else if (crew.claimed < count && crew.claimed < crew.taken + hands) {
          // A helper holds piece i: prepare a later one meanwhile, as a
          // helper would, rather than leave its core idle (with one helper,
          // waiting here would keep a single piece in flight).
          const size_t j = crew.claimed++;
          ++crew.preparing;
          lk.unlock();
          crew.run(j);
          lk.lock();
        } else if (!crew.shared || crew.posts == seen) {
          crew.cv.wait(lk);
        }
      }
      if (crew.error[slot]) std::rethrow_exception(crew.error[slot]);
    }
    // An early end returns before the piece counts as taken, so that no
    // helper claims one more piece past the end.
    if (!take(i, slot)) return;
    {
      std::lock_guard lk(crew.m);
      crew.ready[slot] = 0;
      crew.prepared[slot] = 0;
      crew.taken = i + 1;
    }
    crew.cv.notify_all();
  }
}

}  // namespace

void ordered_pieces(size_t count, size_t slots, const std::function<void(size_t, size_t)>& prepare,
                    const std::function<bool(size_t, size_t)>& take, unsigned most_helpers) {
  run_pieces(count, slots, prepare, take, most_helpers, nullptr);
}

void ordered_pieces(size_t count, size_t slots, const std::function<void(size_t, size_t)>& prepare,
                    const std::function<bool(size_t, size_t)>& take, unsigned most_helpers, SharedWork& shared) {
  run_pieces(count, slots, prepare, take, most_helpers, &shared);
}

}  // namespace zelto
