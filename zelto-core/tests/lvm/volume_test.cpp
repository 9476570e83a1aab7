// Logical volumes mapped from a group's metadata over PVs held in memory:
// striping arithmetic, segment edges and gaps, mirrors and their failing
// copies, RAID segments over image volumes, the volumes that must be refused
// with a message, and many threads reading one volume.

#include "lvm/volume.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "limits.hpp"
#include "raid/raid_source.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

constexpr uint64_t kExtent = 64 * 1024;

// One segment's section; `body` holds its type-specific keys.
std::string seg(int i, int64_t start, int64_t count, const std::string& body) {
  return "segment" + std::to_string(i) + " {\nstart_extent = " + std::to_string(start) +
         "\nextent_count = " + std::to_string(count) + "\n" + body + "\n}\n";
}
std::string lv(const std::string& name, int segments, const std::string& body,
               const std::string& status = "status = [\"READ\", \"VISIBLE\"]") {
  return name + " {\n" + status + "\nsegment_count = " + std::to_string(segments) + "\n" + body + "}\n";
}

// A group's mapping context over a logical_volumes text and named PVs.
class Group {
 public:
  explicit Group(const std::string& lvs, uint64_t extent = kExtent) {
    auto t = lvm_parse_text(lvs);
    if (!t) throw std::runtime_error("test text does not parse");
    tree_ = std::move(*t);
    ctx.logical_volumes = &tree_;
    ctx.extent_size = extent;
  }
  Group& pv(const std::string& name, SourcePtr src, uint64_t pe_start = 0) {
    ctx.pv_entries[name] = LvmPvEntry{std::move(src), pe_start};
    return *this;
  }
  LvmVolumePtr map(const std::string& name) {
    auto v = lvm_map_logical_volume(ctx, name, 0);
    if (!v) throw std::runtime_error("volume not mapped: " + name);
    return *v;
  }
  LvmMapContext ctx;

 private:
  LvmTree tree_;
};

SourcePtr mem(const Bytes& b) { return std::make_shared<MemorySource>(b); }

Bytes read_all(const ByteSource& s) {
  Bytes out(s.size());
  EXPECT_EQ(read_full(s, 0, out), out.size());
  return out;
}

TEST(LvmVolume, StripedBytesLieWhereTheStripingRulePutsThem) {
  const Bytes p0 = test::random_bytes(1 << 20, 1), p1 = test::random_bytes(1 << 20, 2);
  Group g(lv("s", 1, seg(1, 0, 8, "type = \"striped\"\nstripe_count = 2\nstripe_size = 128\nstripes = [\"pv0\", 2, \"pv1\", 0]")));
  g.pv("pv0", mem(p0), 4096).pv("pv1", mem(p1), 8192);
  const auto v = g.map("s");
  ASSERT_EQ(v->size(), 8 * kExtent);
  const Bytes all = read_all(*v);
  // Byte 70,000: stripe 1, row 0, 4,464 into the unit; byte 140,000:
  // stripe 0, row 1, 8,928 into the unit (each PV's run at its extent offset).
  EXPECT_EQ(all[70000], p1[8192 + 0 * kExtent + 4464]);
  EXPECT_EQ(all[140000], p0[4096 + 2 * kExtent + 65536 + 8928]);
  for (uint64_t i = 0; i < all.size(); i += 997) {
    const uint64_t unit = i / 65536, within = i % 65536, row = unit / 2;
    const Bytes& pv = unit % 2 ? p1 : p0;
    const uint64_t base = unit % 2 ? 8192 : 4096 + 2 * kExtent;
    ASSERT_EQ(all[i], pv[base + row * 65536 + within]) << i;
  }
  // Reads that start and end inside units give the same bytes.
  Bytes part(200'000);
  ASSERT_EQ(v->read_at(12345, part), part.size());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + 12345));
}

// Over PV files, a request spanning many units reads each stripe's units in
// one vectored read; it must give what the unit-by-unit reading of the same
// bytes in memory gives, at any start and length, and where a PV ends early.
TEST(LvmVolume, StripedFilesReadLikeMemory) {
  test::TempDir dir;
  std::vector<Bytes> pvs;
  const std::string lvs = lv("s", 1, seg(1, 0, 12, "type = \"striped\"\nstripe_size = 8\nstripes = [\"pv0\", 0, \"pv1\", 1, \"pv2\", 0]"));
  Group files(lvs), memory(lvs);
  for (int i = 0; i < 3; ++i) {
    // pv2 ends inside its run: the rest of its units read as zeros.
    pvs.push_back(test::random_bytes(i == 2 ? 3 * kExtent + 1000 : 6 * kExtent, 20 + i));
    const std::string name = "pv" + std::to_string(i);
    test::write_file(dir / name, pvs.back());
    files.pv(name, open_file_source((dir / name).string()), 512);
    memory.pv(name, mem(pvs.back()), 512);
  }
  const auto f = files.map("s"), m = memory.map("s");
  const Bytes want = read_all(*m);
  struct Piece {
    uint64_t at, len;
  };
  for (const Piece p : {Piece{0, 12 * kExtent}, Piece{100, 70'000}, Piece{4095, 5 * 4096 + 7}, Piece{12 * kExtent - 50'001, 50'001},
                        Piece{3 * 4096, 6 * 4096}, Piece{1, 12 * kExtent - 1}}) {
    Bytes got(p.len);
    ASSERT_EQ(f->read_at(p.at, got), p.len) << p.at;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<ptrdiff_t>(p.at))) << p.at << " " << p.len;
  }
}

TEST(LvmVolume, EdgesOfSegmentsAndOfTheVolume) {
  const Bytes p0 = test::random_bytes(1 << 20, 3), p1 = test::random_bytes(1 << 20, 4);
  // Segment 2 is written first; segments are ordered by start. One area is
  // linear whatever its stripe size. Extents 3 to 4 are in no segment.
  Group g(lv("e", 3,
             seg(2, 2, 1, "type = \"striped\"\nstripe_count = 1\nstripe_size = 0\nstripes = [\"pv1\", 0]") +
                 seg(1, 0, 2, "type = \"striped\"\nstripe_count = 1\nstripes = [\"pv0\", 0]") +
                 seg(3, 5, 1, "type = \"striped\"\nstripe_count = 1\nstripes = [\"pv0\", 10]")));
  g.pv("pv0", mem(p0)).pv("pv1", mem(p1));
  const auto v = g.map("e");
  ASSERT_EQ(v->size(), 6 * kExtent);
  Bytes out(300);
  ASSERT_EQ(v->read_at(2 * kExtent - 100, out), 300u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, p0.begin() + 2 * kExtent - 100));
  EXPECT_TRUE(std::equal(out.begin() + 100, out.end(), p1.begin()));
  const Bytes all = read_all(*v);
  EXPECT_TRUE(std::all_of(all.begin() + 3 * kExtent, all.begin() + 5 * kExtent, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(all.begin() + 5 * kExtent, all.end(), p0.begin() + 10 * kExtent));
  EXPECT_EQ(v->read_at(v->size(), out), 0u);
  EXPECT_EQ(v->read_at(v->size() + 5, out), 0u);
  ASSERT_EQ(v->read_at(v->size() - 10, out), 10u);
  // A read error of a PV ends the read with that error.
  auto bad = std::make_shared<test::FaultySource>(p0);
  bad->fail_range(100, 1);
  Group g2(lv("e", 1, seg(1, 0, 2, "type = \"striped\"\nstripes = [\"pv0\", 0]")));
  g2.pv("pv0", bad);
  EXPECT_NE(test::error_of([&] { g2.map("e")->read_at(0, out); }), "");
}

TEST(LvmVolume, EmptyVolumes) {
  Group g(lv("a", 0, "") + "b {\nstatus = [\"VISIBLE\"]\n}\n" + "c {\nsegment_count = \"2\"\n}\n");
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(g.map(name)->size(), 0u) << name;
  }
  EXPECT_TRUE(g.ctx.messages.empty());
  EXPECT_FALSE(lvm_map_logical_volume(g.ctx, "absent", 0));
}

// What the volume is refused for, and the message naming it.
TEST(LvmVolume, RefusedWithAMessage) {
  struct Case {
    const char* name;
    std::string segments;
    int count;
    std::string message;
  };
  const std::string two = "type = \"striped\"\nstripe_count = 2\nstripes = [\"pv0\", 0, \"pv0\", 4]";
  const Case cases[] = {
      {"segment missing", seg(1, 0, 1, two), 2, "v: segmento 2 ausente"},
      {"stripe size 0", seg(1, 0, 2, two + "\nstripe_size = 0"), 1,
       "v: segmento 1 listrado sem áreas ou com faixa de tamanho 0"},
      {"negative stripe size", seg(1, 0, 2, two + "\nstripe_size = -8"), 1,
       "v: segmento 1 listrado sem áreas ou com faixa de tamanho 0"},
      {"no areas", seg(1, 0, 2, "type = \"striped\"\nstripes = []"), 1,
       "v: segmento 1 listrado sem áreas ou com faixa de tamanho 0"},
      {"negative start", seg(1, -1, 2, two), 1, "v: segmento 1 com extensões inválidas"},
      {"negative count", seg(1, 0, -2, two), 1, "v: segmento 1 com extensões inválidas"},
      {"count overflows", seg(1, 0, 1ll << 50, two), 1, "v: segmento 1 com extensões inválidas"},
      {"end overflows", seg(1, 1ll << 47, 1ll << 47, two), 1, "v: segmento 1 com extensões inválidas"},
      {"area start negative", seg(1, 0, 2, "type = \"striped\"\nstripes = [\"pv0\", -4]"), 1,
       "v: segmento 1 com extensões inválidas"},
      {"thin", seg(1, 0, 2, "type = \"thin\""), 1, "v: tipo de segmento \"thin\" não suportado"},
      {"no type", seg(1, 0, 2, ""), 1, "v: tipo de segmento \"\" não suportado"},
      {"raid outside the table", seg(1, 0, 2, "type = \"raid7\"\nraids = []"), 1, "v: tipo raid7 não suportado"},
      {"raid without members", seg(1, 0, 2, "type = \"raid1\"\nraids = [\"x\", \"y\"]"), 1,
       "v: RAID sem membros"},
  };
  for (const auto& c : cases) {
    Group g(lv("v", c.count, c.segments));
    g.pv("pv0", mem(Bytes(1 << 20)));
    EXPECT_FALSE(lvm_map_logical_volume(g.ctx, "v", 0)) << c.name;
    ASSERT_EQ(g.ctx.messages.size(), 1u) << c.name;
    EXPECT_EQ(g.ctx.messages[0], c.message) << c.name;
    EXPECT_TRUE(g.ctx.built.empty()) << c.name;
  }
}

TEST(LvmVolume, SegmentAreas) {
  const auto list = lvm_parse_text("k = [\"a\", 1, 2, \"b\", \"c\", 3, \"d\"]");
  const auto areas = lvm_segment_areas(list->value("k"));
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].name, "a");
  EXPECT_EQ(areas[0].start_extent, 1);
  EXPECT_EQ(areas[1].name, "c");
  EXPECT_TRUE(lvm_segment_areas(nullptr).empty());
}

// Mirror copies: a failing copy falls to the next; when every copy that
// exists fails, the read fails rather than passing zeros off as data; zeros
// only where no copy exists at all.
TEST(LvmVolume, MirrorCopies) {
  const Bytes data = test::random_bytes(1 << 20, 5);
  auto failing = [&] {
    auto s = std::make_shared<test::FaultySource>(data);
    s->fail_range(0, data.size());
    return s;
  };
  const std::string mirror = "type = \"mirror\"\nmirror_count = 2\nmirrors = [\"pv0\", 0, \"pv1\", 0]";
  Bytes out(3 * kExtent);
  {
    Group g(lv("m", 1, seg(1, 0, 3, mirror)));
    g.pv("pv0", failing()).pv("pv1", mem(data));
    ASSERT_EQ(g.map("m")->read_at(0, out), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  }
  {
    Group g(lv("m", 1, seg(1, 0, 3, mirror)));
    g.pv("pv0", failing()).pv("pv1", failing());
    EXPECT_NE(test::error_of([&] { g.map("m")->read_at(0, out); }), "");
  }
  {
    Group g(lv("m", 1, seg(1, 0, 3, mirror)));
    g.pv("pv0", nullptr).pv("pv1", failing());
    EXPECT_NE(test::error_of([&] { g.map("m")->read_at(0, out); }), "");
  }
  {
    Group g(lv("m", 1, seg(1, 0, 3, mirror)));
    g.pv("pv0", nullptr).pv("pv1", nullptr);
    ASSERT_EQ(g.map("m")->read_at(0, out), out.size());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(g.ctx.messages, std::vector<std::string>{"m: falta um volume físico; as áreas dele aparecem zeradas"});
  }
}

// lvm2 writes mirrors over hidden image volumes; an image on a missing PV is
// no copy, so the other image serves the data.
TEST(LvmVolume, MirrorOverImageVolumes) {
  const Bytes data = test::random_bytes(1 << 20, 6);
  const std::string lvs =
      lv("m", 1, seg(1, 0, 4, "type = \"mirror\"\nmirror_count = 2\nmirrors = [\"m_mimage_0\", 0, \"m_mimage_1\", 0]")) +
      lv("m_mimage_0", 1, seg(1, 0, 4, "type = \"striped\"\nstripes = [\"pv0\", 0]"), "status = [\"READ\"]") +
      lv("m_mimage_1", 1, seg(1, 0, 4, "type = \"striped\"\nstripes = [\"pv1\", 3]"), "status = [\"READ\"]");
  Bytes out(4 * kExtent);
  for (bool first_missing : {false, true}) {
    Group g(lvs);
    Bytes shifted(3 * kExtent, 0xEE);
    shifted.insert(shifted.end(), data.begin(), data.end());
    g.pv("pv0", first_missing ? nullptr : mem(data)).pv("pv1", mem(shifted));
    ASSERT_EQ(g.map("m")->read_at(0, out), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << first_missing;
  }
}

// The pieces of a RAID 1 of two images, each image with its metadata volume
// beside it in the raids list.
std::string raid1_lvs(const std::string& name, const std::string& extra = "") {
  return lv(name, 1,
            seg(1, 0, 4,
                "type = \"raid1\"\ndevice_count = 2\nregion_size = 1024\n" + extra +
                    "raids = [\"" + name + "_rmeta_0\", \"" + name + "_rimage_0\", \"" + name + "_rmeta_1\", \"" + name +
                    "_rimage_1\"]")) +
         lv(name + "_rimage_0", 1, seg(1, 0, 4, "type = \"striped\"\nstripes = [\"pv0\", 1]"), "status = [\"READ\"]") +
         lv(name + "_rimage_1", 1, seg(1, 0, 4, "type = \"striped\"\nstripes = [\"pv1\", 1]"), "status = [\"READ\"]") +
         lv(name + "_rmeta_0", 1, seg(1, 0, 1, "type = \"striped\"\nstripes = [\"pv0\", 0]"), "status = [\"READ\"]") +
         lv(name + "_rmeta_1", 1, seg(1, 0, 1, "type = \"striped\"\nstripes = [\"pv1\", 0]"), "status = [\"READ\"]");
}

TEST(LvmVolume, Raid1ServedFromWhicheverImageIsWhole) {
  const Bytes image = test::random_bytes(4 * kExtent, 7);
  Bytes pv(5 * kExtent);
  std::copy(image.begin(), image.end(), pv.begin() + kExtent);
  for (int missing = -1; missing < 2; ++missing) {
    Group g(raid1_lvs("r"));
    g.pv("pv0", missing == 0 ? nullptr : mem(pv)).pv("pv1", missing == 1 ? nullptr : mem(pv));
    const auto v = g.map("r");
    EXPECT_EQ(read_all(*v), image) << missing;
    // The metadata volumes are no members and are never mapped.
    EXPECT_FALSE(g.ctx.built.count("r_rmeta_0"));
  }
}

TEST(LvmVolume, RaidChunkAndSharedImages) {
  struct Case {
    std::string stripe_size;
    uint64_t chunk;
  };
  for (const auto& c : {Case{"", 65536}, Case{"stripe_size = 1\n", 512}, Case{"stripe_size = 16\n", 8192}}) {
    // A second visible volume maps the same images: each is built once.
    std::string lvs = raid1_lvs("r", c.stripe_size);
    std::string twin = lvs.substr(0, lvs.find("r_rimage_0 {"));
    twin.replace(0, 1, "t");
    Group g(lvs + twin);
    Bytes pv(5 * kExtent);
    g.pv("pv0", mem(pv)).pv("pv1", mem(pv));
    const auto r = g.map("r"), t = g.map("t");
    const auto* ra = dynamic_cast<const RaidSource*>(r->segments()[0].raid.get());
    const auto* ta = dynamic_cast<const RaidSource*>(t->segments()[0].raid.get());
    ASSERT_TRUE(ra && ta);
    EXPECT_EQ(ra->params().chunk, c.chunk);
    EXPECT_EQ(ra->params().members[0].source, ta->params().members[0].source);
    EXPECT_EQ(ra->params().members[0].source, g.ctx.built.at("r_rimage_0"));
  }
}

// Sub-volumes nest at most 7 deep; a text whose sub-volumes fan out without
// end is cut off after a bounded number of steps, with a message.
TEST(LvmVolume, NestingAndFanOutAreBounded) {
  // top -> x_rimage_1 -> ... -> x_rimage_7: the eighth level is not reached.
  std::string lvs;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = i == 1 ? "top" : "x_rimage_" + std::to_string(i - 1);
    const std::string body = i == 8 ? "type = \"striped\"\nstripes = [\"pv0\", 0]"
                                    : "type = \"raid1\"\nraids = [\"x_rimage_" + std::to_string(i) + "\"]";
    lvs += lv(name, 1, seg(1, 0, 1, body));
  }
  {
    Group g(lvs);
    g.pv("pv0", mem(Bytes(1 << 20)));
    EXPECT_FALSE(lvm_map_logical_volume(g.ctx, "top", 0));
    EXPECT_TRUE(lvm_map_logical_volume(g.ctx, "x_rimage_1", 0));
  }
  // Twelve volumes, each a RAID 1 over all twelve: without a bound this is
  // 12^7 mapping steps.
  std::string raids = "raids = [";
  for (int i = 0; i < 12; ++i) raids += "\"f_rimage_" + std::to_string(i) + "\" ";
  raids += "]";
  std::string fan;
  for (int i = 0; i < 12; ++i) fan += lv("f_rimage_" + std::to_string(i), 1, seg(1, 0, 1, "type = \"raid1\"\n" + raids));
  Group g(fan);
  EXPECT_FALSE(lvm_map_logical_volume(g.ctx, "f_rimage_0", 0));
  // Past the bound every call returns at once; only the loops already open
  // finish their few names.
  EXPECT_LT(g.ctx.steps, limits::kMaxLvmMapSteps + 12 * 8);
  EXPECT_EQ(std::count_if(g.ctx.messages.begin(), g.ctx.messages.end(),
                          [](const std::string& m) {
                            return m.ends_with(": volumes demais referidos uns pelos outros; os restantes foram ignorados");
                          }),
            1);
}

// Eight threads reading one striped volume in scattered pieces get what one
// thread gets.
TEST(LvmVolume, ConcurrentReadersAgree) {
  const Bytes p0 = test::random_bytes(2 << 20, 8), p1 = test::random_bytes(2 << 20, 9);
  Group g(lv("s", 2,
             seg(1, 0, 16, "type = \"striped\"\nstripe_size = 64\nstripes = [\"pv0\", 0, \"pv1\", 0]") +
                 seg(2, 16, 8, "type = \"mirror\"\nmirrors = [\"pv0\", 20, \"pv1\", 20]")));
  g.pv("pv0", mem(p0)).pv("pv1", mem(p1));
  const auto v = g.map("s");
  const Bytes ref = read_all(*v);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Bytes buf(100'003);
      for (uint64_t off = static_cast<uint64_t>(t) * 7919; off < ref.size(); off += 150'001) {
        try {
          const size_t n = v->read_at(off, buf);
          if (n != std::min<uint64_t>(buf.size(), ref.size() - off) ||
              !std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n), ref.begin() + static_cast<ptrdiff_t>(off)))
            ++bad;
        } catch (const CoreError&) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zelto
