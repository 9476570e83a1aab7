#pragma once
// A source that holds the first read inside [from, to) until opened, so a
// test can act while a scan is known to be there.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "source/byte_source.hpp"

namespace zelto::test {

class GatedSource final : public ByteSource {
 public:
  GatedSource(SourcePtr inner, uint64_t from, uint64_t to) : inner_(std::move(inner)), from_(from), to_(to) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= from_ && offset < to_) {
      std::unique_lock lk(m_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    }
    return inner_->read_at(offset, out);
  }
  void wait_reached() const {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  SourcePtr inner_;
  uint64_t from_, to_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable bool reached_ = false;
  bool open_ = false;
};

}  // namespace zelto::test
