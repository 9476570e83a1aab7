// The thumbnail responder: cache keys and hits, the statuses standing for a
// missing job, file or source, a non-image and a failed render, the render
// gate's limit, and the cache's budget.

#include "service/found_files.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "meta/exif.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "thumb/thumbnail.hpp"

namespace zelto {
namespace {

// The pixels are random bytes and the second argument depends only on the dimensions, so a size
// always asks for the same picture. Widening w to size_t first keeps the byte count out of 32-bit
// arithmetic.
Bytes test_jpeg(uint32_t w, uint32_t h) {
  RgbPicture p{w, h, test::random_bytes(size_t{w} * h * 3, w + h)};
  return encode_thumbnail_jpeg(p).value();
}

// Builds a record by hand, as a scan would leave it: one extent holding the whole file. Nothing
// compares ext or cat with the bytes at offset, which lets the tests give a file a misleading
// type.
Found found_files_file_at(uint64_t id, const std::string& ext, uint64_t offset, uint64_t size, Category cat = Category::Image) {
  Found f;
  f.id = id;
  f.name = "f" + std::to_string(id) + "." + ext;
  f.ext = ext;
  f.category = cat;
  f.size = size;
  f.data.v = DataLoc::Extents{{Extent{offset, size, false}}};
  return f;
}

// Reads the dimensions back out of the encoded JPEG. When none are found the answer is 0 by 0, so
// the caller's comparison fails instead of an empty optional being read.
std::pair<uint32_t, uint32_t> size_of(const SharedBytes& jpeg) {
  MediaMetadata md;
  read_exif(*jpeg, md);
  return md.px.value_or(std::make_pair(0u, 0u));
}

// The disk is one good 600x500 JPEG followed directly by 500 bytes of 0x55. Files 1, 3 and 4 all
// point at the good JPEG and differ only in extension and category; file 2 covers the bad bytes.
// The job is the first of a fresh service, and the tests address it as j1.
struct FoundFilesFixture {
  Service service;
  std::shared_ptr<test::FaultySource> source;
  JobPtr job;
  FoundFilesFixture() {
    const Bytes good = test_jpeg(600, 500);
    Bytes disk = good;
    Bytes broken(500, 0x55);  // not a picture at all
    disk.insert(disk.end(), broken.begin(), broken.end());
    source = std::make_shared<test::FaultySource>(disk);
    job = service.new_job(JobKind::Scan, "/img", source);
    std::lock_guard lk(job->mutex);
    job->inner.found.add(found_files_file_at(1, "jpg", 0, good.size()));
    job->inner.found.add(found_files_file_at(2, "jpg", good.size(), 500));
    job->inner.found.add(found_files_file_at(3, "pdf", 0, good.size(), Category::Document));
    job->inner.found.add(found_files_file_at(4, "tif", 0, good.size()));
  }
  size_t cached() {
    std::lock_guard lk(service.thumb_cache.mutex);
    return service.thumb_cache.entries_locked();
  }
};

// Each row reaches a different outcome: no such job, no such file, a document, unreadable bytes, a
// render that fails, and a thumbnail. File 4 holds the same good JPEG as file 1, so its 422 comes
// from the tif extension and not from the data.
TEST(ServeFile, Statuses) {
  FoundFilesFixture fx;
  struct Row {
    std::string job;
    uint64_t id;
    uint32_t s;
    uint16_t status;
  };
  const std::vector<Row> rows = {
      {"j9", 1, 256, 404}, {"j1", 99, 256, 404}, {"j1", 3, 256, 415}, {"j1", 2, 256, 422}, {"j1", 4, 256, 422},
      {"j1", 1, 256, 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.job + "/" + std::to_string(r.id));
    ThumbAnswer a = serve_file(fx.service, r.job, r.id, r.s);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.bytes != nullptr, r.status == 200);
  }
  // The document left nothing behind; the two failures and the thumbnail did.
  EXPECT_EQ(fx.cached(), 3u);
}

TEST(ServeFile, SizesShareEntriesByTheirClampedValue) {
  FoundFilesFixture fx;
  auto small = serve_file(fx.service, "j1", 1, 10);
  auto same = serve_file(fx.service, "j1", 1, 48);
  ASSERT_TRUE(small.bytes);
  EXPECT_EQ(small.bytes, same.bytes);  // one cached string, not a copy
  // The requested 10 is raised to 48 for the longer side, and the shorter follows in proportion:
  // 500 * 48 / 600 = 40.
  EXPECT_EQ(size_of(small.bytes), std::make_pair(48u, 40u));
  auto big = serve_file(fx.service, "j1", 1, 2000);
  ASSERT_TRUE(big.bytes);
  EXPECT_EQ(size_of(big.bytes), std::make_pair(600u, 500u));  // 640 asked, never enlarged
  // Four sizes were not asked for here, only three: 10 and 48 share the entry for 48, and 2000 has
  // its own under the upper limit.
  EXPECT_EQ(fx.cached(), 2u);
}

TEST(ServeFile, FailuresAndHitsDoNotReadAgain) {
  FoundFilesFixture fx;
  EXPECT_EQ(serve_file(fx.service, "j1", 2, 256).status, 422);
  // The counter is sampled twice. This value shows that the failed render read the disk, and the
  // later one is taken after file 1 has been rendered, so it must be higher.
  const uint64_t reads = fx.source->reads();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(serve_file(fx.service, "j1", 2, 256).status, 422);
  EXPECT_EQ(serve_file(fx.service, "j1", 1, 256).status, 200);
  const uint64_t after = fx.source->reads();
  EXPECT_EQ(serve_file(fx.service, "j1", 1, 256).status, 200);
  // The second request for file 1 at 256 must come from the cache, so the counter stands still.
  EXPECT_EQ(fx.source->reads(), after);
  EXPECT_GT(after, reads);
  // The disk goes away: cached thumbnails still come, new ones are 503.
  fx.job->source.set(nullptr);
  EXPECT_EQ(serve_file(fx.service, "j1", 1, 256).status, 200);
  // Size 128 was never rendered, so this key misses the cache and needs the source, unlike the 256
  // just above.
  EXPECT_EQ(serve_file(fx.service, "j1", 1, 128).status, 503);
  // File 3 is a document and gets 415 while the disk is there. With the source gone, 503 takes
  // precedence over the category.
  EXPECT_EQ(serve_file(fx.service, "j1", 3, 128).status, 503);
}

// Only the source-unavailable message becomes 503. The messages for an unknown job and an unknown
// file both become 404.
TEST(StatusForError, SourceMissingOrNot) {
  EXPECT_EQ(status_for_error(CoreError::message(kSourceUnavailable)), 503);
  EXPECT_EQ(status_for_error(CoreError::message("job j1 não existe")), 404);
  EXPECT_EQ(status_for_error(CoreError::message("arquivo não encontrado")), 404);
}

// A source whose reads wait at a gate, counting the readers inside.
class GateSource final : public ByteSource {
 public:
  explicit GateSource(Bytes b) : inner_(std::move(b)) {}
  uint64_t size() const override { return inner_.size(); }
  // Counting happens before the wait, so a blocked reader is already visible to the test. The lock
  // is released before the inner read, so the gate itself does not force reads to run one by one.
  // entered_ counts calls, not threads: a thread that reads twice counts twice.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    std::unique_lock lk(m_);
    ++entered_;
    ++inside_;
    most_ = std::max(most_, inside_);
    // Readers and the test wait on the same condition variable, so waking just one waiter could
    // pick a reader and leave the test asleep.
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --inside_;
    lk.unlock();
    return inner_.read_at(offset, out);
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  template <typename P>
  bool wait_for(P pred) {
    // The 20 second limit turns a render that never starts into a failed assertion instead of a
    // hang. The predicate runs under the lock, so it must not call entered() or most().
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return pred(entered_); });
  }
  unsigned entered() const {
    std::lock_guard lk(m_);
    return entered_;
  }
  unsigned most() const {
    std::lock_guard lk(m_);
    return most_;
  }

 private:
  MemorySource inner_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable unsigned entered_ = 0, inside_ = 0, most_ = 0;
  bool open_ = false;
};

TEST(ServeFile, RenderGateHoldsTheThirdRender) {
  // The argument is the number of renders allowed at once, which the counts below confirm.
  Service service(2);
  const Bytes jpeg = test_jpeg(64, 64);
  auto source = std::make_shared<GateSource>(jpeg);
  auto job = service.new_job(JobKind::Scan, "/img", source);
  {
    std::lock_guard lk(job->mutex);
    // The three files share the same bytes but have different ids, hence different cache keys, so
    // none can be answered from another's thumbnail.
    for (uint64_t id = 1; id <= 3; ++id) job->inner.found.add(found_files_file_at(id, "jpg", 0, jpeg.size()));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<uint16_t> statuses(3);
  for (uint64_t id = 1; id <= 3; ++id)
    threads.emplace_back([&, id] { statuses[id - 1] = serve_file(service, "j1", id, 64).status; });
  ASSERT_TRUE(source->wait_for([](unsigned n) { return n >= 2; }));
  // Two renders are reading; the third waits for a slot however long.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(source->entered(), 2u);
  // The gate has to open before the joins, because the readers wait on it without a time limit.
  source->open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(source->entered(), 3u);
  // The third render read only after one of the first two had finished, so no more than two were
  // ever inside together.
  EXPECT_EQ(source->most(), 2u);
  EXPECT_EQ(statuses, (std::vector<uint16_t>{200, 200, 200}));
}

TEST(ThumbCache, BudgetOldestOutFirst) {
  ThumbCache cache;
  std::lock_guard lk(cache.mutex);
  // All entries share one buffer of 102400 bytes, yet the cache charges the full size for each
  // key.
  auto entry = std::make_shared<const Bytes>(100 << 10, 7);
  const uint64_t n = 1400;
  for (uint64_t i = 0; i < n; ++i) {
    cache.put_locked(ThumbKey{"j1", i, 256}, entry);
    ASSERT_LE(cache.total_locked(), ThumbCache::kBudget);
  }
  // Ids run from 0 to 1399 and the newest are kept, so the survivors are n - kept to n - 1, and n
  // - kept - 1 is the last one evicted. This needs n to be larger than kept.
  const uint64_t kept = ThumbCache::kBudget / (100 << 10);
  EXPECT_EQ(cache.entries_locked(), kept);
  EXPECT_FALSE(cache.get_locked(ThumbKey{"j1", n - kept - 1, 256}));
  EXPECT_TRUE(cache.get_locked(ThumbKey{"j1", n - kept, 256}));
  EXPECT_TRUE(cache.get_locked(ThumbKey{"j1", n - 1, 256}));
  // Empty entries weigh nothing and leave only by the queue.
  cache.put_locked(ThumbKey{"j2", 1, 48}, std::make_shared<const Bytes>());
  EXPECT_TRUE(cache.get_locked(ThumbKey{"j2", 1, 48}));
}

TEST(ThumbCache, SameKeyTwiceCountsOnce) {
  FoundFilesFixture fx;
  // Two renders of one key in a race: the second store replaces the first.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { serve_file(fx.service, "j1", 1, 100); });
  for (auto& t : threads) t.join();
  std::lock_guard lk(fx.service.thumb_cache.mutex);
  auto held = fx.service.thumb_cache.get_locked(ThumbKey{"j1", 1, 100});
  ASSERT_TRUE(held);
  // If replacing an entry did not take off the old size, the total would exceed the one thumbnail
  // held.
  EXPECT_EQ(fx.service.thumb_cache.total_locked(), held->size());
  EXPECT_EQ(fx.service.thumb_cache.entries_locked(), 1u);
}

}  // namespace
}  // namespace zelto
