#include "hash/multi_hasher.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "error/core_error.hpp"
#include "source/binary.hpp"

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

  // Helper threads, started at the first large block: worker 0 feeds SHA-1,
  // worker 1 SHA-256, while the caller feeds MD5.
  std::mutex m;
  std::condition_variable work_cv, done_cv;
  std::span<const uint8_t> job;
  uint64_t generation = 0;
  int pending = 0;
  bool quit = false;
  std::thread workers[2];
  bool started = false;

  void start() {
    for (int i = 0; i < 2; ++i) workers[i] = std::thread([this, i] { run(i); });
    started = true;
  }

  void run(int i) {
    Digest& d = i == 0 ? sha1 : sha256;
    uint64_t seen = 0;
    for (;;) {
      std::span<const uint8_t> b;
      {
        std::unique_lock lk(m);
        work_cv.wait(lk, [&] { return quit || generation != seen; });
        if (quit) return;
        seen = generation;
        b = job;
      }
      d.update(b);
      {
        std::lock_guard lk(m);
        if (--pending == 0) done_cv.notify_one();
      }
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
      pending = 2;
      ++generation;
    }
    work_cv.notify_all();
    md5.update(b);
    std::unique_lock lk(m);
    done_cv.wait(lk, [&] { return pending == 0; });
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
