/*
 * Hashes a source through a small ring of reused buffers: the pass fills a slot, three chains each
 * feed it to one digest, and the take step checks for a stop and reports progress.
 */
#include "hash/source_hash.hpp"

#include <algorithm>
#include <vector>

#include "error/core_error.hpp"
#include "source/binary.hpp"
#include "source/block_pass.hpp"

namespace zelto {

namespace {
constexpr size_t kHashSlots = 6;  // blocks held at once
}  // namespace

std::optional<HashDigests> hash_whole_source(const ByteSource& source, size_t block,
                                             const std::function<bool()>& stop,
                                             const std::function<void(uint64_t done)>& progress) {
  // A block of 0 would divide by zero below.
  block = std::max<size_t>(block, 1);
  const uint64_t size = source.size();
  // Rounded up without a sum that could overflow: 10 bytes in blocks of 4 make 3.
  const size_t blocks = static_cast<size_t>(size / block + (size % block ? 1 : 0));
  std::vector<Bytes> ring(std::min<size_t>(kHashSlots, std::max<size_t>(blocks, 1)));
  MultiHasher hasher;
  bool stopped = false;
  // The three digests run as chains of their own right behind the reads, so
  // MD5, the slowest, never waits for the other two.
  BlockPass pass;
  pass.blocks = blocks;
  pass.slots = ring.size();
  pass.most_helpers = 3;
  pass.fill = [&](size_t i, size_t slot) {
    const uint64_t at = uint64_t{i} * block;
    // The last block shrinks to what remains: of those 10 bytes, block 2 starts at 8 and holds 2.
    ring[slot].resize(static_cast<size_t>(std::min<uint64_t>(block, size - at)));
    if (read_full(source, at, ring[slot]) != ring[slot].size()) throw CoreError::end_of_source();
  };
  // k is copied because each chain outlives its loop turn; hasher and ring outlive the pass.
  for (size_t k = 0; k < MultiHasher::kDigests; ++k)
    pass.chains.push_back([&, k](size_t, size_t slot) { hasher.update_digest(k, ring[slot]); });
  pass.take = [&](size_t i, size_t slot) {
    if (stop && stop()) {
      stopped = true;
      return false;
    }
    if (progress) progress(uint64_t{i} * block + ring[slot].size());
    return true;
  };
  run_block_pass(pass);
  if (stopped) return std::nullopt;
  return multi_hash_finish(std::move(hasher));
}

}  // namespace zelto
