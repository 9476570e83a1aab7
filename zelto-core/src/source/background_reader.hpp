#pragma once
// Reading a whole range of a source block by block on a thread of its own, one
// block ahead of the consumer, so that a disk's reads overlap the hashing,
// compressing and writing that follow them: a source that gives 500 MB/s is
// then read at 500 MB/s, not at the rate of reading and working in turn.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "source/binary.hpp"

namespace zelto {

class BackgroundReader {
 public:
  // Fills `out` with the bytes at `offset`; runs on the reading thread, one
  // block at a time and in order. What it throws is thrown again by next()
  // at that block, after every block before it.
  using Fill = std::function<void(uint64_t offset, std::span<uint8_t> out)>;

  // Reads [start, start + length) in blocks of `block` bytes (the last may be
  // shorter). The thread starts at once.
  BackgroundReader(uint64_t start, uint64_t length, size_t block, Fill fill);
  // Stops after the block being read, if any, and waits for the thread.
  ~BackgroundReader();
  BackgroundReader(const BackgroundReader&) = delete;
  BackgroundReader& operator=(const BackgroundReader&) = delete;

  // The next block: swapped into `into` (no copy; `into`'s old buffer is
  // reused for a later block), its offset in `offset`. False after the last.
  bool next(Bytes& into, uint64_t& offset);

  // Stops the thread as the destructor does: after it, whatever the fill
  // wrote outside its block (a list of bad ranges) may be read.
  void stop();

 private:
  void run();

  const uint64_t start_, end_;
  const size_t block_;
  const Fill fill_;
  std::mutex m_;
  std::condition_variable cv_;
  Bytes ready_;
  uint64_t ready_offset_ = 0;
  bool has_ready_ = false;
  bool finished_ = false;  // no block after the ready one
  bool quit_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace zelto
