#pragma once
// MD5, SHA-1 and SHA-256 of one byte stream in one pass, so that evidence is
// read from the disk once however many digests it needs.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zelto {

struct HashDigests {
  std::string md5;     // 32 lower-case hex digits
  std::string sha1;    // 40
  std::string sha256;  // 64
  bool operator==(const HashDigests&) const = default;
};

// Owned by the one thread that feeds it. Large blocks are hashed by the three
// digests side by side on two helper threads the hasher owns, so the three cost
// about what the slowest alone costs; results do not depend on it. The feeding
// thread does a helper's digest itself when that helper has not yet got to
// it, so a busy machine that gives the helpers no core never holds it up.
class MultiHasher {
 public:
  MultiHasher();
  ~MultiHasher();
  MultiHasher(const MultiHasher&) = delete;
  MultiHasher& operator=(const MultiHasher&) = delete;
  MultiHasher(MultiHasher&&) noexcept;
  MultiHasher& operator=(MultiHasher&&) noexcept;

  // Feeds bytes to all three digests; any length; the split into calls does
  // not change the result.
  void update(std::span<const uint8_t> bytes);
  // Feeds digest k (0 MD5, 1 SHA-1, 2 SHA-256) alone, for a caller that runs
  // the three on threads of its own: calls for different digests may run at
  // the same time; each digest must in the end be fed the same bytes. Mixing
  // it with update on one hasher is not allowed.
  static constexpr size_t kDigests = 3;
  void update_digest(size_t k, std::span<const uint8_t> bytes);
  // The three digests. Finishing consumes the hasher's state.
  HashDigests finish();
  // The three digests of what was fed so far, and a fresh start for the next
  // stream, keeping the helper threads: for one thread hashing many files,
  // where starting threads for every file would cost more than small files
  // take to hash.
  HashDigests finish_and_restart();

  // Below this size a block is hashed on the calling thread only.
  static constexpr size_t kParallelThreshold = 512 * 1024;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

void multi_hash_update(MultiHasher& h, std::span<const uint8_t> bytes);
HashDigests multi_hash_finish(MultiHasher&& h);

}  // namespace zelto
