#pragma once
// Sources that count the bytes they hand out, for tests that prove a reader
// reads only what it needs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <span>

#include "source/byte_source.hpp"

namespace zelto::test {

class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(Bytes b) : inner_(std::move(b)) {}
  uint64_t size() const override { return inner_.size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_.read_at(offset, out);
    read_ += n;
    ++calls_;
    return n;
  }
  uint64_t bytes_read() const { return read_.load(); }
  // How many reads were asked for.
  uint64_t reads() const { return calls_.load(); }

 private:
  MemorySource inner_;
  mutable std::atomic<uint64_t> read_{0};
  mutable std::atomic<uint64_t> calls_{0};
};

}  // namespace zelto::test

namespace zelto::test {

// A source of `size` bytes that holds data only in the pieces put into it,
// zeros elsewhere. When it tells its holes, next_data answers where the next
// piece begins. It counts the bytes its reads hand out, and those that lay in
// holes.
class HoleySource final : public ByteSource {
 public:
  explicit HoleySource(uint64_t size, bool tells_holes = true) : size_(size), tells_(tells_holes) {}
  // Pieces must not overlap; what lies past the size is dropped.
  HoleySource& put(uint64_t offset, ByteSpan bytes) {
    if (offset < size_)
      pieces_[offset] = Bytes(bytes.begin(), bytes.begin() + std::min<uint64_t>(bytes.size(), size_ - offset));
    return *this;
  }
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= size_ || out.empty()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    std::memset(out.data(), 0, n);
    uint64_t in_pieces = 0;
    auto it = pieces_.upper_bound(offset);
    if (it != pieces_.begin()) --it;
    for (; it != pieces_.end() && it->first < offset + n; ++it) {
      const uint64_t from = std::max(offset, it->first), to = std::min(offset + n, it->first + it->second.size());
      if (from >= to) continue;
      std::memcpy(out.data() + (from - offset), it->second.data() + (from - it->first), to - from);
      in_pieces += to - from;
    }
    read_ += n;
    hole_read_ += n - in_pieces;
    return n;
  }
  uint64_t next_data(uint64_t offset) const override {
    if (!tells_ || offset >= size_) return offset;
    auto it = pieces_.upper_bound(offset);
    if (it != pieces_.begin() && std::prev(it)->first + std::prev(it)->second.size() > offset) return offset;
    return it == pieces_.end() ? size_ : it->first;
  }
  uint64_t bytes_read() const { return read_.load(); }
  uint64_t hole_bytes_read() const { return hole_read_.load(); }

 private:
  uint64_t size_;
  bool tells_;
  std::map<uint64_t, Bytes> pieces_;
  mutable std::atomic<uint64_t> read_{0}, hole_read_{0};
};

// Another source seen through a wrapper that counts the bytes read and
// passes on what it knows of its holes.
class CountingView final : public ByteSource {
 public:
  explicit CountingView(SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    const size_t n = inner_->read_at(offset, out);
    read_ += n;
    return n;
  }
  uint64_t next_data(uint64_t offset) const override { return inner_->next_data(offset); }
  uint64_t bytes_read() const { return read_.load(); }

 private:
  SourcePtr inner_;
  mutable std::atomic<uint64_t> read_{0};
};

}  // namespace zelto::test
