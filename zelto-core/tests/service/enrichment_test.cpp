// The enrichment pass: the content fingerprint against a re-computation in
// Python, what a pass writes into photos and other files, the progress it
// shows, a stop between files, and the pass beside result polls, a second
// pass and a running scan (a ThreadSanitizer subject). Also the metadata
// request's answer and errors. And a quick scan of a FAT volume through the
// request dispatcher, as the examiner runs it, after which the pass has
// lowered the deleted photo a later file was written over.

#include "service/enrichment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "scan/whole_check.hpp"
#include "service/dispatch.hpp"
#include "service/found_files.hpp"
#include "service/result_methods.hpp"
#include "support/exif_builder.hpp"
#include "support/gated_source.hpp"
#include "support/overwritten_fat.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Found file_at(uint64_t id, const std::string& ext, uint64_t offset, uint64_t size, Category cat = Category::Image) {
  Found f;
  f.id = id;
  f.name = "f" + std::to_string(id) + "." + ext;
  f.ext = ext;
  f.category = cat;
  f.size = size;
  f.data.v = DataLoc::Extents{{Extent{offset, size, false}}};
  return f;
}

TEST(Enrichment, FingerprintMatchesPython) {
  test::TempDir tmp;
  const Bytes data = test::random_bytes(200'000, 31);
  test::write_file(tmp / "data", data);
  MemorySource src(data);
  const std::string py =
      "import sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "for n in map(int, sys.argv[2:]):\n"
      "    b = data[:n]\n"
      "    part = b[:32768] + (b[n - 32768:] if n > 65536 else b'')\n"
      "    h = 0xcbf29ce484222325 ^ n\n"
      "    for x in part:\n"
      "        h = ((h ^ x) * 0x100000001b3) & 0xffffffffffffffff\n"
      "    print(h if n else 'none')\n";
  test::write_text(tmp / "fnv.py", py);
  const uint64_t sizes[] = {0, 1, 10'000, 65'536, 65'537, 200'000};
  std::string args;
  for (uint64_t n : sizes) args += " " + std::to_string(n);
  std::istringstream want(test::run("python3 '" + (tmp / "fnv.py").string() + "' '" + (tmp / "data").string() +
                                    "'" + args));
  for (uint64_t n : sizes) {
    std::string line;
    std::getline(want, line);
    const auto got = file_fingerprint(src, file_at(1, "bin", 0, n));
    EXPECT_EQ(got ? std::to_string(*got) : "none", line) << n;
  }
  // A file whose bytes cannot be read has none; one cut short folds what is there.
  EXPECT_EQ(file_fingerprint(src, file_at(1, "bin", 300'000, 100)), std::nullopt);
  uint64_t v = 7;
  EXPECT_EQ(content_fingerprint(src, file_at(1, "bin", 199'990, 100), v, 0), 10u);
}

Bytes photo(const std::string& make, const std::string& model, const std::string& date, bool gps, uint16_t w = 0,
            uint16_t h = 0, bool big_endian = false) {
  test::TiffBuilder t(big_endian);
  if (!make.empty()) t.ifd0.push_back(t.ascii(271, make));
  if (!model.empty()) t.ifd0.push_back(t.ascii(272, model));
  if (!date.empty()) t.exif.push_back(t.ascii(36867, date));
  if (gps)
    t.gps = {t.ascii(1, "S"), t.rationals(2, {{23, 1}, {33, 1}, {0, 1}}), t.ascii(3, "W"),
             t.rationals(4, {{46, 1}, {37, 1}, {0, 1}})};
  return test::jpeg_with_exif(t.build(), w, h);
}

struct Disk {
  Bytes bytes;
  uint64_t add(const Bytes& b) {
    const uint64_t at = bytes.size();
    bytes.insert(bytes.end(), b.begin(), b.end());
    bytes.resize(bytes.size() + 100, 0);  // a gap, so that files never touch
    return at;
  }
};

TEST(Enrichment, PassFillsPhotosAndFingerprints) {
  Disk disk;
  const Bytes full = photo("Canon", "Canon EOS 5D", "2021:05:03 14:22:01", true, 640, 480);
  const Bytes camera_only = photo("Nikon", "D750", "", false, 0, 0, true);
  const Bytes png = [] {
    Bytes b(40, 0);
    const char* ihdr = "IHDR";
    std::copy(ihdr, ihdr + 4, b.begin() + 12);
    b[19] = 10, b[23] = 20;
    return b;
  }();
  Service service;
  const uint64_t camera_at = disk.add(camera_only);
  std::vector<Found> files = {
      file_at(1, "jpg", disk.add(full), full.size()),
      file_at(2, "jpg", camera_at, camera_only.size()),
      file_at(3, "png", disk.add(png), png.size()),
      file_at(4, "jpg", 0, 0),                                       // empty: never a fingerprint
      file_at(5, "pdf", disk.add(full), full.size(), Category::Document),  // not a photo
  };
  files.push_back(files[0]);  // the same photo found twice
  files.back().id = 6;
  Found known = file_at(7, "jpg", camera_at, camera_only.size());
  known.px = std::make_pair(1u, 1u);  // has a size: fingerprint only, metadata untouched
  known.sig = 99;
  files.push_back(known);
  auto job = service.new_job(JobKind::Scan, "/img", std::make_shared<MemorySource>(disk.bytes));
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : files) job->inner.found.add(f);
  }
  enrich_job(job);
  std::lock_guard lk(job->mutex);
  const FoundList& found = job->inner.found;
  const Found& a = *found.find(1);
  EXPECT_EQ(a.camera, "Canon EOS 5D");
  EXPECT_EQ(a.taken, 1'620'051'721);
  EXPECT_EQ(a.px, std::make_pair(640u, 480u));
  EXPECT_TRUE(a.gps);
  EXPECT_TRUE(a.sig);
  const Found& b = *found.find(2);
  EXPECT_EQ(b.camera, "Nikon D750");
  EXPECT_EQ(b.taken, std::nullopt);
  EXPECT_EQ(b.px, std::nullopt);
  EXPECT_FALSE(b.gps);
  EXPECT_EQ(found.find(3)->px, std::make_pair(10u, 20u));
  EXPECT_EQ(found.find(4)->sig, std::nullopt);
  EXPECT_TRUE(found.find(5)->sig);
  EXPECT_EQ(found.find(5)->camera, std::nullopt);  // documents are not read for photo data
  EXPECT_EQ(found.find(6)->sig, a.sig);
  EXPECT_EQ(found.find(7)->sig, 99u);  // had one and a size: not in the pass
  EXPECT_FALSE(job->inner.enrichment);
  // The duplicate rule now sees the copy: hiding duplicates leaves one of 1 and 6.
  Query q = default_query();
  q.dedupe = true;
  const Json page = results_locked(*job, q);
  int copies = 0;
  for (const Json& r : page["items"])
    if (r["id"] == 1 || r["id"] == 6) ++copies;
  EXPECT_EQ(copies, 1);
}

// The listing reads only a file's first bytes: the overwritten photo
// (header intact, clusters free) is listed at "alta" like the intact ones,
// and the pass that follows the scan reads each whole.
TEST(Enrichment, QuickScanLowersAListedPhotoWrittenOver) {
  using namespace std::chrono_literals;
  const fs::path img = test::overwritten_photo_fat();
  Service service;
  install_enrichment_hook(service);
  const Json answer =
      dispatch(service, "scan_start", Json{{"path", img.string()}, {"options", {{"mode", "quick"}}}});
  const JobPtr job = service.get_job(answer["job"].get<std::string>());
  // Done, and the pass over: every file has its fingerprint and no progress
  // is on show.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool over = false;
  while (!over && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(job->mutex);
    const std::vector<Found>& files = job->inner.found.files();
    over = job->state == JobState::Done && !job->inner.enrichment && !files.empty() &&
           std::all_of(files.begin(), files.end(), [](const Found& f) { return f.sig.has_value(); });
  }
  ASSERT_TRUE(over);
  // The counts the page shows follow the lowered file.
  EXPECT_EQ(job_status(service, job->id)["confidence"], (Json{{"low", 1}, {"medium", 1}, {"high", 2}}));
  // The reader restores a deleted short name's first letter by guess.
  const auto named = [&](const std::string& rest) -> const Found& {
    const std::vector<Found>& files = job->inner.found.files();
    const auto it = std::find_if(files.begin(), files.end(), [&](const Found& f) {
      std::string up = f.name;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return up.size() == rest.size() + 1 && up.substr(1) == rest;
    });
    if (it == files.end()) throw std::runtime_error("not listed: " + rest);
    return *it;
  };
  std::lock_guard lk(job->mutex);
  const Found& over_written = named("OBRE.JPG");
  EXPECT_EQ(over_written.confidence, Confidence::Low);
  EXPECT_EQ(over_written.note, std::string(kListedBrokenNote));
  for (const char* whole : {"NTACTA.JPG", "IGURA.PNG"}) {
    EXPECT_EQ(named(whole).confidence, Confidence::High) << whole;
    EXPECT_EQ(named(whole).note, std::nullopt) << whole;
  }
  // Not a format with a structure to walk: as the listing gave it.
  EXPECT_EQ(named("OTA.TXT").confidence, Confidence::Medium);
  EXPECT_EQ(named("OTA.TXT").note, std::nullopt);
}

TEST(Enrichment, StopBetweenFilesAndProgress) {
  Disk disk;
  std::vector<Found> files;
  for (uint64_t i = 1; i <= 4; ++i) {
    const Bytes b = test::random_bytes(1000, i);
    files.push_back(file_at(i, "bin", disk.add(b), b.size(), Category::Other));
  }
  const uint64_t third = std::get<1>(files[2].data.v).extents[0].offset;
  auto gated = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(disk.bytes), third, third + 1);
  Service service;
  auto job = service.new_job(JobKind::Scan, "/img", gated);
  job->state = JobState::Done;
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : files) job->inner.found.add(f);
  }
  // A pause alone does not stop a pass.
  job->pause_requested = true;
  std::thread pass([job] { enrich_job(job, 1); });  // one worker: files strictly one after the other
  gated->wait_reached();
  {
    const Json st = job_status(service, job->id);
    EXPECT_EQ(st["enriching"], (Json{{"done", 2}, {"total", 4}}));
  }
  dispatch(service, "job_stop", Json{{"job", job->id}});
  gated->open();
  pass.join();
  std::lock_guard lk(job->mutex);
  EXPECT_TRUE(job->inner.found.find(2)->sig);
  EXPECT_TRUE(job->inner.found.find(3)->sig);  // the file under way is finished
  EXPECT_FALSE(job->inner.found.find(4)->sig);
  EXPECT_FALSE(job->inner.enrichment);
  EXPECT_EQ(job->state.load(), JobState::Done);
}

// Files of many lengths hashed side by side (heads, tails, files cut short
// by the end of the source, one not readable at all) each get the
// fingerprint of the file alone.
TEST(Enrichment, SideBySideFingerprintsAreEachFilesOwn) {
  Disk disk;
  std::vector<Found> files;
  const uint64_t sizes[] = {200'000, 1, 65'537, 0, 10'000, 65'536, 32'768, 100'000, 3, 70'000, 1'000, 32'769};
  uint64_t id = 0;
  for (int round = 0; round < 3; ++round)
    for (uint64_t n : sizes) {
      ++id;
      const Bytes b = test::random_bytes(n, id);
      files.push_back(file_at(id, "bin", disk.add(b), n, Category::Other));
    }
  const uint64_t end = disk.bytes.size();
  files.push_back(file_at(++id, "bin", end - 5'000, 80'000, Category::Other));  // cut short: head only, tail unread
  files.push_back(file_at(++id, "bin", end - 50, 100, Category::Other));        // cut short
  files.push_back(file_at(++id, "bin", end + 10, 100, Category::Other));        // nothing readable
  Service service;
  const MemorySource again(disk.bytes);
  // One thread with four files under way, then sixteen (the vector unit's
  // width where it has one); the pass as after a scan.
  for (unsigned at_once : {4u, 16u, 0u}) {
    auto job = service.new_job(JobKind::Scan, "/img", std::make_shared<MemorySource>(disk.bytes));
    {
      std::lock_guard lk(job->mutex);
      for (const Found& f : files) job->inner.found.add(f);
    }
    enrich_job(job, at_once);
    std::lock_guard lk(job->mutex);
    for (const Found& f : files)
      EXPECT_EQ(job->inner.found.find(f.id)->sig, file_fingerprint(again, f)) << f.size << " " << at_once;
    EXPECT_FALSE(job->inner.found.find(id)->sig);
    EXPECT_TRUE(job->inner.found.find(id - 1)->sig);
  }
}

// With several files under way, the progress shown is what is finished, and
// a stop lets those under way finish but starts none after.
TEST(Enrichment, StopWithSeveralFilesUnderWay) {
  Disk disk;
  std::vector<Found> files;
  for (uint64_t i = 1; i <= 12; ++i) {
    const Bytes b = test::random_bytes(1000, i);
    files.push_back(file_at(i, "bin", disk.add(b), b.size(), Category::Other));
  }
  const uint64_t sixth = std::get<1>(files[5].data.v).extents[0].offset;
  auto gated = std::make_shared<test::GatedSource>(std::make_shared<MemorySource>(disk.bytes), sixth, sixth + 1);
  Service service;
  auto job = service.new_job(JobKind::Scan, "/img", gated);
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : files) job->inner.found.add(f);
  }
  std::thread pass([job] { enrich_job(job, 4); });  // one thread, four files under way
  gated->wait_reached();
  {
    const Json st = job_status(service, job->id);
    std::lock_guard lk(job->mutex);
    uint64_t with_sig = 0;
    for (const Found& f : job->inner.found.files()) with_sig += f.sig.has_value();
    EXPECT_EQ(st["enriching"]["done"], with_sig);
    EXPECT_EQ(with_sig, 4u);
  }
  job->pause_requested = true;
  job->stop_requested = true;
  gated->open();
  pass.join();
  std::lock_guard lk(job->mutex);
  for (uint64_t i = 1; i <= 12; ++i) EXPECT_EQ(job->inner.found.find(i)->sig.has_value(), i <= 6) << i;
  EXPECT_FALSE(job->inner.enrichment);
}

TEST(Enrichment, BesidePollsASecondPassAndNewFiles) {
  Disk disk;
  std::vector<Found> files;
  for (uint64_t i = 1; i <= 300; ++i) {
    const Bytes b = i % 3 ? test::random_bytes(3000, i) : photo("Fuji", "X-T3", "2020:01:01 00:00:00", i % 2);
    files.push_back(file_at(i, i % 3 ? "bin" : "jpg", disk.add(b), b.size(), i % 3 ? Category::Other : Category::Image));
  }
  Service service;
  auto job = service.new_job(JobKind::Scan, "/img", std::make_shared<MemorySource>(disk.bytes));
  {
    std::lock_guard lk(job->mutex);
    for (const Found& f : files) job->inner.found.add(f);
  }
  std::atomic<bool> done{false};
  std::thread first([job] { enrich_job(job); });
  std::thread second([job] { enrich_job(job); });
  std::thread poller([&] {
    while (!done) {
      dispatch(service, "results", Json{{"job", job->id}, {"query", Json{{"dedupe", true}}}});
      job_status(service, job->id);
      dispatch(service, "metadata", Json{{"job", job->id}, {"id", 3u}});
    }
  });
  std::thread scan([&] {  // files reaching the job meanwhile, as a resumed scan adds them
    for (uint64_t i = 1000; i < 1100; ++i) {
      std::lock_guard lk(job->mutex);
      job->inner.found.add(file_at(i, "bin", 0, 100, Category::Other));
    }
  });
  first.join();
  second.join();
  scan.join();
  done = true;
  poller.join();
  std::lock_guard lk(job->mutex);
  const MemorySource again(disk.bytes);
  for (uint64_t i = 1; i <= 300; ++i) {
    const Found& f = *job->inner.found.find(i);
    EXPECT_TRUE(f.sig) << i;
    // Each worker's fingerprint is the file's own, whichever took it.
    EXPECT_EQ(f.sig, file_fingerprint(again, files[i - 1])) << i;
    if (i % 3 == 0) EXPECT_EQ(f.camera, "Fuji X-T3") << i;
  }
  EXPECT_FALSE(job->inner.enrichment);
}

TEST(Enrichment, MetadataRequest) {
  Disk disk;
  const Bytes jpg = photo("Canon", "Canon EOS 5D", "2021:05:03 14:22:01", true, 640, 480);
  const uint64_t at = disk.add(jpg);
  Service service;
  auto job = service.new_job(JobKind::Scan, "/img", std::make_shared<MemorySource>(disk.bytes));
  {
    std::lock_guard lk(job->mutex);
    job->inner.found.add(file_at(1, "JPG", at, jpg.size()));
  }
  const Json md = dispatch(service, "metadata", Json{{"job", job->id}, {"id", 1u}});
  EXPECT_EQ(md["kind"], "Imagem JPEG");
  EXPECT_EQ(md["camera"], "Canon EOS 5D");
  EXPECT_EQ(md["px"], Json::array({640, 480}));
  EXPECT_EQ(md["taken"], 1'620'051'721);
  EXPECT_TRUE(md["gps"].is_array());
  EXPECT_EQ(md["fields"][0], Json::array({"Fabricante da câmera", "Canon"}));
  EXPECT_EQ(md["fields"].back(), Json::array({"Dimensões", "640 × 480 px"}));
  EXPECT_EQ(test::error_of([&] { dispatch(service, "metadata", Json{{"job", job->id}, {"id", 2u}}); }),
            "arquivo não encontrado");
  EXPECT_EQ(test::error_of([&] { dispatch(service, "metadata", Json{{"job", "99"}, {"id", 1u}}); }),
            "job 99 não existe");
  job->source.set(nullptr);
  EXPECT_EQ(test::error_of([&] { dispatch(service, "metadata", Json{{"job", job->id}, {"id", 1u}}); }),
            kSourceUnavailable);
  // Without a source a pass changes nothing and shows no progress.
  enrich_job(job);
  std::lock_guard lk(job->mutex);
  EXPECT_FALSE(job->inner.found.find(1)->sig);
}

}  // namespace
}  // namespace zelto
