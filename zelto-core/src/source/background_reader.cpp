/*
 * Runs a fill callback on its own thread and passes blocks to next() through a one-block slot. The
 * mutex guards the slot and the state flags, and one condition variable wakes both sides. Buffers
 * are swapped, so they circulate between worker, slot and caller.
 */
#include "source/background_reader.hpp"

#include <algorithm>
#include <utility>

namespace zelto {

BackgroundReader::BackgroundReader(uint64_t start, uint64_t length, size_t block, Fill fill)
    : start_(start), end_(start + length), block_(std::max<size_t>(block, 1)), fill_(std::move(fill)) {
  thread_ = std::thread([this] { run(); });
}

BackgroundReader::~BackgroundReader() { stop(); }

void BackgroundReader::stop() {
  {
    std::lock_guard lk(m_);
    quit_ = true;
  }
  cv_.notify_all();
  // joinable() is false after the first join, so the destructor may follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void BackgroundReader::run() {
  Bytes work;
  for (uint64_t at = start_; at < end_;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block_, end_ - at));
    try {
      work.resize(n);
      fill_(at, std::span<uint8_t>(work.data(), n));
    } catch (...) {
      std::lock_guard lk(m_);
      failure_ = std::current_exception();
      finished_ = true;
      cv_.notify_all();
      return;
    }
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return quit_ || !has_ready_; });
    if (quit_) return;
    std::swap(ready_, work);
    ready_offset_ = at;
    has_ready_ = true;
    at += n;
    if (at >= end_) finished_ = true;
    cv_.notify_all();
  }
  std::lock_guard lk(m_);
  finished_ = true;
  cv_.notify_all();
}

bool BackgroundReader::next(Bytes& into, uint64_t& offset) {
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return has_ready_ || finished_ || quit_; });
  // A ready block goes out before a failure, which sets finished_ without waiting for the slot to
  // empty.
  if (!has_ready_) {
    if (failure_) std::rethrow_exception(failure_);
    return false;
  }
  std::swap(into, ready_);
  offset = ready_offset_;
  has_ready_ = false;
  cv_.notify_all();
  return true;
}

}  // namespace zelto
