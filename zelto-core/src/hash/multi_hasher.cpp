#include "hash/multi_hasher.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "error/core_error.hpp"
#include "source/binary.hpp"
#include "source/block_pass.hpp"

namespace zelto {

struct MultiHasher::State {
  // One digest of the three, fed by one thread.
  struct Digest {
    const EVP_MD* md;
    EVP_MD_CTX* ctx = nullptr;
    bool ok = true;

    explicit Digest(const EVP_MD* md_) : md(md_) {
      ctx = EVP_MD_CTX_new();
      restart();
    }
    void restart() { ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1; }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    void update(std::span<const uint8_t> b) {
      if (ok && !b.empty() && EVP_DigestUpdate(ctx, b.data(), b.size()) != 1) ok = false;
    }
    std::string finish() {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (!ok || EVP_DigestFinal_ex(ctx, out, &len) != 1)
        throw CoreError::message("falha ao calcular o hash");
      return hex_encode(ByteSpan(out, len));
    }
  };

  Digest md5{EVP_md5()}, sha1{EVP_sha1()}, sha256{EVP_sha256()};

  Digest& digest(size_t k) { return k == 0 ? md5 : k == 1 ? sha1 : sha256; }

  // Helper threads, started at the first large block. The caller feeds MD5;
  // SHA-1 and SHA-256 are claimed, in that order, by whichever of the helpers
  // and the caller comes first, so a block never waits for a helper that has
  // not been given a core.
  std::mutex m;
  std::condition_variable work_cv, done_cv;
  std::span<const uint8_t> job;
  uint64_t generation = 0;
  size_t claimed = 2;  // of the two SHA digests of the current block
  int running = 0;     // claimed digests still being fed
  bool quit = false;
  std::thread workers[2];
  bool started = false;

  void start() {
    const bool held = helper_threads_held();
    for (auto& w : workers) w = std::thread([this, held] { run(held); });
    started = true;
  }

  // Feeds the unclaimed SHA digests of the current block; called and
  // answering with the lock held.
  void feed_claimed(std::unique_lock<std::mutex>& lk) {
    while (claimed < 2) {
      Digest& d = claimed++ == 0 ? sha1 : sha256;
      const std::span<const uint8_t> b = job;
      ++running;
      lk.unlock();
      d.update(b);
      lk.lock();
      if (--running == 0 && claimed >= 2) done_cv.notify_one();
    }
  }

  void run(bool held) {
    uint64_t seen = 0;
    std::unique_lock lk(m);
    if (held) work_cv.wait(lk, [&] { return quit; });
    for (;;) {
      work_cv.wait(lk, [&] { return quit || generation != seen; });
      if (quit) return;
      seen = generation;
      feed_claimed(lk);
    }
  }

  void update(std::span<const uint8_t> b) {
    if (b.size() < kParallelThreshold) {
      md5.update(b);
      sha1.update(b);
      sha256.update(b);
      return;
    }
    if (!started) start();
    {
      std::lock_guard lk(m);
      job = b;
      claimed = 0;
      ++generation;
    }
    work_cv.notify_all();
    md5.update(b);
    std::unique_lock lk(m);
    feed_claimed(lk);
    done_cv.wait(lk, [&] { return running == 0; });
  }

  ~State() {
    if (!started) return;
    {
      std::lock_guard lk(m);
      quit = true;
    }
    work_cv.notify_all();
    for (auto& t : workers) t.join();
  }
};

MultiHasher::MultiHasher() : s_(std::make_unique<State>()) {}
MultiHasher::~MultiHasher() = default;
MultiHasher::MultiHasher(MultiHasher&&) noexcept = default;
MultiHasher& MultiHasher::operator=(MultiHasher&&) noexcept = default;

void MultiHasher::update(std::span<const uint8_t> bytes) {
  if (!s_) throw CoreError::message("hash já finalizado");
  s_->update(bytes);
}

void MultiHasher::update_digest(size_t k, std::span<const uint8_t> bytes) {
  if (!s_) throw CoreError::message("hash já finalizado");
  if (k >= kDigests) throw CoreError::message("resumo desconhecido");
  s_->digest(k).update(bytes);
}

HashDigests MultiHasher::finish() {
  if (!s_) throw CoreError::message("hash já finalizado");
  auto s = std::move(s_);
  HashDigests d;
  d.md5 = s->md5.finish();
  d.sha1 = s->sha1.finish();
  d.sha256 = s->sha256.finish();
  return d;
}

HashDigests MultiHasher::finish_and_restart() {
  if (!s_) throw CoreError::message("hash já finalizado");
  HashDigests d;
  std::exception_ptr error;
  try {
    d.md5 = s_->md5.finish();
    d.sha1 = s_->sha1.finish();
    d.sha256 = s_->sha256.finish();
  } catch (...) {
    error = std::current_exception();
  }
  // The helper threads are idle between updates, so their digests can be
  // started over from here.
  s_->md5.restart();
  s_->sha1.restart();
  s_->sha256.restart();
  if (error) std::rethrow_exception(error);
  return d;
}

void multi_hash_update(MultiHasher& h, std::span<const uint8_t> bytes) { h.update(bytes); }
HashDigests multi_hash_finish(MultiHasher&& h) { return h.finish(); }

}  // namespace zelto
