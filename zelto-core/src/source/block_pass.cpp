#include "source/block_pass.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "source/spread.hpp"

namespace zelto {
namespace {

std::atomic<bool> g_helpers_held{false};

// The shared state of one pass; every field below the mutex is guarded by it.
class PassCrew {
 public:
  explicit PassCrew(const BlockPass& p)
      : p_(p), slots_(std::max<size_t>(p.slots, 1)), end_(p.blocks), fill_end_(p.blocks),
        chain_at_(p.chains.size(), 0), chain_busy_(p.chains.size(), 0), pieces_done_(slots_, 0),
        slot_error_(slots_) {}

  // A helper: does steps until the pass ends.
  void help(unsigned hand, bool held) noexcept {
    std::unique_lock lk(m_);
    if (held) {
      cv_.wait(lk, [&] { return quit_; });
      return;
    }
    for (;;) {
      if (quit_) return;
      if (!claim_and_run(lk, hand, false)) cv_.wait(lk);
    }
  }

  // The caller: takes blocks in order and does steps between them; answers
  // when the pass has ended and no step is running.
  void lead() {
    std::unique_lock lk(m_);
    for (;;) {
      if (!failure_ && take_ready()) {
        const size_t t = taken_;
        const size_t slot = t % slots_;
        if (slot_error_[slot]) {
          failure_ = slot_error_[slot];
          continue;
        }
        ++running_;
        lk.unlock();
        bool go_on = false;
        std::exception_ptr e;
        try {
          go_on = p_.take(t, slot);
        } catch (...) {
          e = std::current_exception();
        }
        lk.lock();
        --running_;
        if (e && !failure_) failure_ = e;
        if (go_on)
          taken_ = t + 1;
        else
          end_ = t;
        cv_.notify_all();
        continue;
      }
      if (claim_and_run(lk, 0, true)) continue;
      if (running_ == 0 && (failure_ || finished())) break;
      cv_.wait(lk);
    }
  }

  void quit() {
    {
      std::lock_guard lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
  }

  std::exception_ptr failure() const { return failure_; }

 private:
  size_t chain_limit(size_t c) const {
    const bool late = c < p_.after_take.size() && p_.after_take[c];
    return std::min({late ? taken_ : filled_, fill_end_, end_});
  }

  bool take_ready() const {
    if (taken_ >= end_ || taken_ >= filled_) return false;
    const size_t slot = taken_ % slots_;
    return slot_error_[slot] || pieces_done_[slot] >= p_.pieces_per_block;
  }

  bool finished() const {
    if (taken_ < end_) return false;
    for (size_t c = 0; c < chain_at_.size(); ++c)
      if (chain_at_[c] < std::min(end_, fill_end_)) return false;
    return true;
  }

  // Whether block b's slot is free for the block `slots` after it.
  bool released(size_t b) const {
    if (taken_ <= b) return false;
    return std::all_of(chain_at_.begin(), chain_at_.end(), [&](size_t at) { return at > b; });
  }

  // Claims the most pressing step open to this hand and runs it (the lock
  // released meanwhile); false when none is open. The fill comes first, to
  // keep the ring full; then a helper takes the chains before the pieces (the
  // chains set the pace: one digest is the slowest thing of a pass), while
  // the caller takes the pieces first (those of the block it takes next) and
  // a chain only when no piece is left.
  bool claim_and_run(std::unique_lock<std::mutex>& lk, unsigned hand, bool caller) {
    if (failure_) return false;
    if (!filling_ && filled_ < end_ && filled_ < fill_end_ && (filled_ < slots_ || released(filled_ - slots_))) {
      run_fill(lk);
      return true;
    }
    if (caller) return claim_piece(lk, hand) || claim_chain(lk);
    return claim_chain(lk) || claim_piece(lk, hand);
  }

  void run_fill(std::unique_lock<std::mutex>& lk) {
    const size_t i = filled_;
    const size_t slot = i % slots_;
    filling_ = true;
    pieces_done_[slot] = 0;
    slot_error_[slot] = nullptr;
    ++running_;
    lk.unlock();
    std::exception_ptr e;
    try {
      p_.fill(i, slot);
    } catch (...) {
      e = std::current_exception();
    }
    lk.lock();
    --running_;
    filling_ = false;
    if (e) {
      // The block is handed on with its error, for its take to throw; the
      // blocks after it are not read and no chain sees it.
      slot_error_[slot] = e;
      fill_end_ = i;
    }
    filled_ = i + 1;
    cv_.notify_all();
  }

  bool claim_chain(std::unique_lock<std::mutex>& lk) {
    for (size_t c = 0; c < chain_at_.size(); ++c) {
      if (chain_busy_[c] || chain_at_[c] >= chain_limit(c)) continue;
      const size_t i = chain_at_[c];
      chain_busy_[c] = 1;
      ++running_;
      lk.unlock();
      std::exception_ptr e;
      try {
        p_.chains[c](i, i % slots_);
      } catch (...) {
        e = std::current_exception();
      }
      lk.lock();
      --running_;
      chain_busy_[c] = 0;
      chain_at_[c] = i + 1;
      if (e && !failure_) failure_ = e;
      cv_.notify_all();
      return true;
    }
    return false;
  }

  bool claim_piece(std::unique_lock<std::mutex>& lk, unsigned hand) {
    const size_t per = p_.pieces_per_block;
    if (per == 0) return false;
    for (;;) {
      if (piece_block_ >= filled_ || piece_block_ >= end_) return false;
      const size_t slot = piece_block_ % slots_;
      if (!slot_error_[slot]) break;
      ++piece_block_;  // a block that could not be read has no pieces to do
      piece_next_ = 0;
    }
    const size_t i = piece_block_;
    const size_t slot = i % slots_;
    const size_t piece = piece_next_;
    if (++piece_next_ == per) {
      ++piece_block_;
      piece_next_ = 0;
    }
    ++running_;
    lk.unlock();
    std::exception_ptr e;
    try {
      p_.piece(i, slot, piece, hand);
    } catch (...) {
      e = std::current_exception();
    }
    lk.lock();
    --running_;
    if (e && !slot_error_[slot]) slot_error_[slot] = e;
    // Only the last piece of a block opens a step (its take); the last step
    // under way may end the pass.
    if (++pieces_done_[slot] == per || running_ == 0) cv_.notify_all();
    return true;
  }

  const BlockPass& p_;
  const size_t slots_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t filled_ = 0;  // blocks [0, filled_) are filled
  bool filling_ = false;
  size_t taken_ = 0;    // blocks [0, taken_) are taken
  size_t end_;          // no block from here on is taken
  size_t fill_end_;     // the first block whose fill failed
  std::vector<size_t> chain_at_;  // per chain: blocks [0, at) seen
  std::vector<char> chain_busy_;
  size_t piece_block_ = 0, piece_next_ = 0;  // the next piece to claim
  std::vector<size_t> pieces_done_;               // per slot
  std::vector<std::exception_ptr> slot_error_;    // per slot: of its fill or a piece
  std::exception_ptr failure_;                    // ends the pass at once
  size_t running_ = 0;                            // steps under way
  bool quit_ = false;
};

}  // namespace

unsigned block_pass_hands(unsigned most_helpers) { return 1 + spread_helper_count(most_helpers); }

void run_block_pass(const BlockPass& pass) {
  if (pass.blocks == 0) return;
  PassCrew crew(pass);
  const unsigned want = spread_helper_count(pass.most_helpers);
  const bool held = helper_threads_held();
  std::vector<std::thread> helpers;
  helpers.reserve(want);
  // Whatever ends the pass, the helpers are told and joined first.
  struct Join {
    PassCrew& crew;
    std::vector<std::thread>& helpers;
    ~Join() {
      crew.quit();
      for (std::thread& h : helpers) h.join();
    }
  } join{crew, helpers};
  for (unsigned k = 0; k < want; ++k) {
    try {
      helpers.emplace_back([&crew, k, held] { crew.help(k + 1, held); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the caller and those started do it all
    }
  }
  crew.lead();
  if (crew.failure()) std::rethrow_exception(crew.failure());
}

void hold_helper_threads(bool held) { g_helpers_held.store(held); }
bool helper_threads_held() { return g_helpers_held.load(); }

}  // namespace zelto
