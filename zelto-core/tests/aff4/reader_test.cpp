// The volume reader over volumes written by an independent Python builder
// (zipfile, python3-snappy, python3-lz4 blocks, zlib, raw deflate): plain
// streams in every compression, map streams, missing members, and damaged or
// hostile volumes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "aff4/reader.hpp"
#include "open/open.hpp"
#include "support/counting_source.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with snappy and lz4
const std::string kA = "http://aff4.org/Schema#";


class Aff4Reader : public ::testing::Test {
 protected:
  // Builds a volume from the description; answers its path.
  std::filesystem::path build(Json d, const std::string& name) {
    test::require_tool(kPython);
    auto out = dir / (name + ".aff4");
    d["out"] = out.string();
    test::write_text(dir / (name + ".json"), d.dump());
    auto script = test::source_dir() / "zelto-core/tests/aff4/build_volume.py";
    test::run(std::string(kPython) + " " + test::shell_quoted(script) + " " + test::shell_quoted(dir / (name + ".json")));
    return out;
  }
  std::string data_file(const Bytes& b, const std::string& name) {
    test::write_file(dir / name, b);
    return (dir / name).string();
  }
  Json stream(const std::string& urn, const std::string& data, uint64_t cs, uint64_t cis, const char* comp) {
    return Json{{"urn", urn}, {"data", data}, {"chunk_size", cs}, {"chunks_in_segment", cis}, {"compression", comp}};
  }
  Json image(const std::string& data_stream, std::vector<std::string> types = {"aff4:Image"}) {
    return Json{{"urn", "aff4://image"}, {"data_stream", data_stream}, {"types", types}};
  }
  test::TempDir dir;
};

Bytes read_all(const ByteSource& src) {
  Bytes out(src.size());
  EXPECT_EQ(src.read_at(0, out), out.size());
  return out;
}

// Text, zeros and random runs in one stream, with a short last chunk.
Bytes sample(size_t n) {
  Bytes b = test::random_bytes(n, 3);
  for (size_t i = 0; i < n / 3; ++i) b[i] = static_cast<uint8_t>("texto de prova "[i % 15]);
  std::fill(b.begin() + static_cast<long>(n / 3), b.begin() + static_cast<long>(n / 2), 0);
  return b;
}

TEST_F(Aff4Reader, PlainStreamsInEveryCompressionReadBack) {
  Bytes data = sample(9 * 4096 * 4 + 777);  // 36 full chunks and a short one: five bevies
  std::string file = data_file(data, "data");
  for (const char* comp : {"none", "snappy", "lz4", "zlib", "deflate"}) {
    for (bool zip64 : {false, true}) {
      SCOPED_TRACE(std::string(comp) + (zip64 ? " zip64" : ""));
      Json d{{"streams", {stream("aff4://s1", file, 4096, 8, comp)}}, {"image", image("aff4://s1")}, {"zip64", zip64}};
      auto volume = build(d, std::string(comp) + (zip64 ? "64" : ""));
      SourcePtr src = open_source(volume.string());
      ASSERT_EQ(src->size(), data.size());
      EXPECT_TRUE(read_all(*src) == data);
      // Reads that cross chunks and bevies, and the end.
      for (uint64_t at : {uint64_t{4090}, uint64_t{8 * 4096 - 3}, uint64_t{data.size() - 5}}) {
        Bytes part(10);
        size_t n = src->read_at(at, part);
        EXPECT_EQ(n, std::min<uint64_t>(10, data.size() - at));
        EXPECT_TRUE(std::equal(part.begin(), part.begin() + static_cast<long>(n), data.begin() + static_cast<long>(at)));
      }
      Bytes none(4);
      EXPECT_EQ(src->read_at(data.size(), none), 0u);
      EXPECT_EQ(src->read_at(0, std::span<uint8_t>()), 0u);
    }
  }
}

TEST_F(Aff4Reader, MapStreamsAssembleTheirPieces) {
  Bytes a = sample(20000), b = test::random_bytes(5000, 11);
  Json d{{"streams", {stream("aff4://a", data_file(a, "a"), 4096, 2, "snappy"),
                      stream("aff4://b", data_file(b, "b"), 1024, 4, "lz4")}},
         {"maps",
          {{{"urn", "aff4://map"},
            {"size", 12000},
            // target list: 0 a, 1 zero, 2 symbolic 0x41, 3 b, 4 a again on its own line
            {"idx", " aff4://a\r\n\nhttp://aff4.org/Schema#Zero\nhttp://aff4.org/Schema#SymbolicStream41\naff4://b\naff4://a\n"},
            {"entries",
             {{6000, 1000, 100, 3},   // b from 100, listed out of order
              {0, 1000, 3000, 0},     // a from 3000
              {1000, 500, 0, 1},      // zero target
              {1500, 500, 0, 2},      // 0x41
              {2500, 500, 0, 9},      // target id past the list: zeros (gap 2000..2500 before it)
              {3000, 3000, 18000, 4}, // a again, across a chunk to its end (20000) and past it
              {9000, 1000, 0, 0}}}}}},
         {"image", image("aff4://map", {"aff4:DiskImage"})}};
  auto volume = build(d, "map");
  auto src = open_aff4(volume.string());
  ASSERT_EQ(src->size(), 12000u);
  EXPECT_EQ(src->streams().size(), 3u);  // a, b and a again
  Bytes expected(12000, 0);
  std::copy_n(a.begin() + 3000, 1000, expected.begin());
  std::fill_n(expected.begin() + 1500, 500, 0x41);
  std::copy_n(a.begin() + 18000, 2000, expected.begin() + 3000);  // a ends at 20000: rest zeros
  std::copy_n(b.begin() + 100, 1000, expected.begin() + 6000);
  std::copy_n(a.begin(), 1000, expected.begin() + 9000);
  Bytes got = read_all(*src);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i += 500)
    EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(i), got.begin() + static_cast<long>(i + 500),
                           expected.begin() + static_cast<long>(i)))
        << "at " << i;
}

TEST_F(Aff4Reader, EightThreadsReadWhatOneReads) {
  Bytes data = sample(64 * 1024 + 99);
  auto volume = build(Json{{"streams", {stream("aff4://s", data_file(data, "d"), 1024, 16, "zlib")}},
                           {"image", image("aff4://s")}},
                      "threads");
  auto src = open_aff4(volume.string());
  std::vector<Bytes> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Bytes out(data.size());
      // Small reads in different orders hit the one-chunk cache and miss it.
      for (size_t k = 0; k < out.size(); k += 333) {
        size_t at = (k * (t + 1) * 7919) % out.size();
        at -= at % 333;
        size_t n = std::min<size_t>(333, out.size() - at);
        src->read_at(at, std::span(out.data() + at, n));
      }
      got[t] = std::move(out);
    });
  for (auto& th : threads) th.join();
  Bytes one = read_all(*src);
  EXPECT_TRUE(one == data);
  for (size_t t = 0; t < 8; ++t) {
    // Each thread covered some positions; those must equal the data.
    size_t mismatches = 0;
    for (size_t i = 0; i < data.size(); ++i)
      if (got[t][i] != 0 && got[t][i] != data[i]) ++mismatches;
    EXPECT_EQ(mismatches, 0u) << t;
  }
}

// Large reads take whole chunks in runs (raw ones read straight into the
// caller's buffer, compressed ones decoded there): from a file and from bytes
// in memory, across chunk and bevy ends, up to the short last chunk.
TEST_F(Aff4Reader, LargeReadsOfRawAndCompressedChunksInRuns) {
  // Random, text and zero stretches of odd lengths: raw and compressed chunks
  // interleave; 45 full chunks of 4096 in bevies of 8, then 1234 bytes.
  Bytes data = test::random_bytes(45 * 4096 + 1234, 5);
  for (size_t i = 0; i < data.size(); ++i)
    if ((i / 5000) % 3 == 1) data[i] = static_cast<uint8_t>("texto "[i % 6]);
    else if ((i / 5000) % 3 == 2) data[i] = 0;
  auto volume = build(Json{{"streams", {stream("aff4://s", data_file(data, "data"), 4096, 8, "snappy")}},
                           {"image", image("aff4://s")}},
                      "runs");
  const Bytes file = test::read_file(volume);
  struct Read {
    uint64_t at, length;
  };
  const Read reads[] = {
      {0, data.size()},                    // everything in one request
      {0, 8 * 4096},                       // one bevy exactly
      {3 * 4096, 10 * 4096},               // across a bevy end, chunk aligned
      {7 * 4096, 4096},                    // the last chunk of a bevy alone
      {4096 - 1, 9 * 4096 + 2},            // unaligned on both ends
      {40 * 4096, 5 * 4096 + 1234},        // to the end, short last chunk included
      {44 * 4096, 2 * 4096},               // past the end: cut at the size
      {45 * 4096, 1234},                   // the short last chunk alone
  };
  for (const bool in_memory : {false, true}) {
    auto src = in_memory ? open_aff4_volume(std::make_shared<MemorySource>(file)) : open_aff4(volume.string());
    for (const Read& r : reads) {
      SCOPED_TRACE(std::to_string(r.at) + "+" + std::to_string(r.length) + (in_memory ? " memory" : " file"));
      Bytes out(r.length, 0xEE);
      const uint64_t n = std::min<uint64_t>(r.length, data.size() - r.at);
      ASSERT_EQ(src->read_at(r.at, out), n);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(n), data.begin() + static_cast<long>(r.at)));
    }
  }
}

// A damaged chunk inside a run: the chunks before it read, a read reaching it
// fails with the chunk's own error; a volume cut after opening fails its
// reads instead of answering stale or zero bytes.
TEST_F(Aff4Reader, RunsStopAtADamagedChunkAndAtACutFile) {
  Bytes data(16 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>("texto de prova "[i % 15]);
  auto volume = build(Json{{"streams", {stream("aff4://s", data_file(data, "data"), 4096, 16, "snappy")}},
                           {"image", image("aff4://s")}},
                      "damaged");
  Bytes file = test::read_file(volume);
  const std::string index_name = "aff4%3A%2F%2Fs/00000000.index";
  const std::string bevy_name = "aff4%3A%2F%2Fs/00000000";
  auto index_it = std::search(file.begin(), file.end(), index_name.begin(), index_name.end());
  ASSERT_NE(index_it, file.end());
  const size_t index_at = static_cast<size_t>(index_it - file.begin()) + index_name.size();
  // The bevy member's data follows its local header's name (no extra field).
  auto bevy_it = std::search(file.begin(), file.end(), bevy_name.begin(), bevy_name.end());
  const size_t bevy_at = static_cast<size_t>(bevy_it - file.begin()) + bevy_name.size();
  ASSERT_NE(bevy_at, index_at);  // the bevy comes first: its name is a prefix of the index's
  uint64_t chunk5 = 0;
  for (int i = 0; i < 8; ++i) chunk5 |= uint64_t{file[index_at + 5 * 12 + static_cast<size_t>(i)]} << (8 * i);
  uint32_t chunk5_length = 0;
  for (int i = 0; i < 4; ++i) chunk5_length |= uint32_t{file[index_at + 5 * 12 + 8 + static_cast<size_t>(i)]} << (8 * i);
  ASSERT_LT(chunk5_length, 4096u);  // compressed
  // Keep its declared length (two varint bytes), garble the rest.
  for (size_t i = 2; i < chunk5_length; ++i) file[bevy_at + chunk5 + i] = 0xFF;
  auto src = open_aff4_volume(std::make_shared<MemorySource>(file));
  Bytes before(5 * 4096);
  EXPECT_EQ(src->read_at(0, before), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), data.begin()));
  Bytes all(data.size());
  EXPECT_EQ(test::error_of([&] { src->read_at(0, all); }), "erro de E/S: snappy: bloco corrompido");
  Bytes after(10 * 4096);
  EXPECT_EQ(src->read_at(6 * 4096, after), after.size());
  EXPECT_TRUE(std::equal(after.begin(), after.end(), data.begin() + 6 * 4096));

  // Cut underneath an open source: its size still says more.
  auto cut = open_aff4(volume.string());
  Bytes first(4096);
  EXPECT_EQ(cut->read_at(0, first), first.size());  // the bevy's index is now held
  std::filesystem::resize_file(volume, bevy_at + 100);
  EXPECT_EQ(test::error_of([&] { cut->read_at(0, all); }), "erro de E/S: failed to fill whole buffer");
}

TEST_F(Aff4Reader, DamagedAndHostileVolumesFailWithTheirTexts) {
  Bytes data = sample(3 * 4096 + 10);
  std::string file = data_file(data, "data");
  auto plain = [&](Json extra) {
    Json d{{"streams", {stream("aff4://s", file, 4096, 2, "snappy")}}, {"image", image("aff4://s")}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
  };
  struct Case {
    const char* name;
    Json d;
    std::string open_error;  // "" opens
    std::string read_error;  // when it opens: the whole read's error
  };
  Json big_chunk = stream("aff4://s", file, (64u << 20) + 1, 2, "snappy");
  Json zero_cis = stream("aff4://s", file, 4096, 0, "snappy");
  Json no_bevy = stream("aff4://s", file, 4096, 2, "snappy");
  no_bevy["omit_bevies"] = {1};
  Json no_index = stream("aff4://s", file, 4096, 2, "snappy");
  no_index["omit_indexes"] = {0};
  Json deflated = stream("aff4://s", file, 4096, 2, "snappy");
  deflated["deflate_members"] = true;
  Json overlap = {{"urn", "aff4://m"}, {"size", 100}, {"idx", "aff4://s\n"}, {"entries", {{0, 50, 0, 0}, {40, 20, 0, 0}}}};
  Json wrap = {{"urn", "aff4://m"}, {"size", 100}, {"idx", "aff4://s\n"},
               {"entries", {{0, 50, 0, 0}, {UINT64_MAX - 5, 10, 0, 0}}}};
  Json bad_symbol = {{"urn", "aff4://m"}, {"size", 100}, {"idx", "http://aff4.org/Schema#SymbolicStream100\n"},
                     {"entries", Json::array()}};
  Json undescribed = {{"urn", "aff4://m"}, {"size", 100}, {"idx", "aff4://nobody\n"}, {"entries", Json::array()}};
  Case cases[] = {
      {"no metadata", plain({{"leave_out", {"information.turtle"}}}), "AFF4 sem information.turtle", ""},
      {"metadata that is not Turtle", plain({{"turtle", "\x01\x02 garbage {{{ \"\"\" <<"}}),
       "AFF4 sem objeto de imagem (aff4:Image com aff4:dataStream)", ""},
      {"data stream not described", Json{{"image", image("aff4://ghost")}},
       "AFF4: fluxo de dados da imagem não encontrado", ""},
      {"chunk size over 64 MiB", Json{{"streams", {big_chunk}}, {"image", image("aff4://s")}},
       "AFF4: fluxo aff4://s com tamanho de bloco inválido (67108865)", ""},
      {"zero chunks per bevy", Json{{"streams", {zero_cis}}, {"image", image("aff4://s")}},
       "AFF4: fluxo aff4://s com 0 blocos por bevy", ""},
      {"a missing bevy", Json{{"streams", {no_bevy}}, {"image", image("aff4://s")}}, "", "erro de E/S: bevy ausente"},
      {"a missing index: the stream holds less than it says", Json{{"streams", {no_index}}, {"image", image("aff4://s")}},
       "AFF4: o fluxo aff4://s tem 12298 bytes, mas seus bevies guardam só 8192 (volume incompleto ou danificado)",
       ""},
      {"data members stored compressed", Json{{"streams", {deflated}}, {"image", image("aff4://s")}},
       "AFF4: a entrada aff4%3A%2F%2Fs/00000000 está comprimida no ZIP; só entradas armazenadas podem ser lidas", ""},
      {"overlapping map entries", plain({{"maps", {overlap}}, {"image", image("aff4://m")}}),
       "AFF4: mapa com entradas sobrepostas", ""},
      {"a map entry past 2^64", plain({{"maps", {wrap}}, {"image", image("aff4://m")}}),
       "AFF4: mapa com entrada além de 2^64 bytes", ""},
      {"invalid symbolic stream", plain({{"maps", {bad_symbol}}, {"image", image("aff4://m")}}),
       "AFF4: fluxo simbólico inválido", ""},
      {"map target not described", plain({{"maps", {undescribed}}, {"image", image("aff4://m")}}),
       "AFF4: fluxo aff4://nobody não descrito", ""},
      {"map without its members", plain({{"maps", {overlap}}, {"image", image("aff4://m")},
                                          {"leave_out", {"aff4%3A%2F%2Fm/idx"}}}),
       "AFF4: entrada aff4%3A%2F%2Fm/idx ausente", ""},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto volume = build(c.d, "hostile" + std::to_string(k++));
    std::shared_ptr<Aff4Source> src;
    EXPECT_EQ(test::error_of([&] { src = open_aff4(volume.string()); }), c.open_error);
    if (!src) continue;
    EXPECT_EQ(test::error_of([&] { read_all(*src); }), c.read_error);
  }
}

// The index of a built volume rewritten in place: its entries point where the
// case says.
TEST_F(Aff4Reader, IndexEntriesOutsideTheirBevyOrTooLongFail) {
  Bytes data = sample(3 * 4096);
  auto volume = build(Json{{"streams", {stream("aff4://s", data_file(data, "data"), 4096, 4, "snappy")}},
                           {"image", image("aff4://s")}},
                      "patched");
  Bytes file = test::read_file(volume);
  // The index member holds 3 entries of 12 bytes; find it by its name in the
  // local header (the data follows the name directly: no extra field).
  const std::string name = "aff4%3A%2F%2Fs/00000000.index";
  auto it = std::search(file.begin(), file.end(), name.begin(), name.end());
  ASSERT_NE(it, file.end());
  const size_t index_at = static_cast<size_t>(it - file.begin()) + name.size();
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t length;
    std::string error;
  };
  Case cases[] = {
      {"offset past the bevy", 1u << 20, 10, "erro de E/S: AFF4: bloco fora do bevy"},
      {"length past the bevy", 1, 7168, "erro de E/S: AFF4: bloco fora do bevy"},
      {"length beyond any compressed chunk", 0, 0xFFFFFFF0u, "erro de E/S: AFF4: bloco armazenado grande demais"},
      {"offset that wraps", UINT64_MAX - 3, 10, "erro de E/S: AFF4: bloco fora do bevy"},
      {"a chunk that is not Snappy", 1, 7, "erro de E/S: snappy: bloco corrompido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes patched = file;
    for (int i = 0; i < 8; ++i) patched[index_at + 12 + i] = static_cast<uint8_t>(c.offset >> (8 * i));
    for (int i = 0; i < 4; ++i) patched[index_at + 20 + i] = static_cast<uint8_t>(c.length >> (8 * i));
    auto src = open_aff4_volume(std::make_shared<MemorySource>(patched));
    Bytes first(4096);
    EXPECT_EQ(src->read_at(0, first), 4096u);  // chunk 0 is untouched
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
    Bytes second(10);
    EXPECT_EQ(test::error_of([&] { src->read_at(4096, second); }), c.error);
  }
}

TEST_F(Aff4Reader, ChunksPastTheIndexAndShortOrLongChunks) {
  Bytes data = sample(2 * 4096);
  // The metadata claims 3 chunks; the index holds 2: refused at opening.
  Json s = stream("aff4://s", data_file(data, "data"), 4096, 4, "zlib");
  s["size"] = 3 * 4096;
  auto volume = build(Json{{"streams", {s}}, {"image", image("aff4://s")}}, "pastindex");
  EXPECT_EQ(test::error_of([&] { open_aff4(volume.string()); }),
            "AFF4: o fluxo aff4://s tem 12288 bytes, mas seus bevies guardam só 8192 (volume incompleto ou danificado)");

  // A stream stating less than its chunks hold: the last chunk is cut to the
  // size; one stating no size takes its image's.
  Json small = stream("aff4://s", data_file(data, "data"), 4096, 4, "snappy");
  small["size"] = 5000;
  auto v2 = build(Json{{"streams", {small}}, {"image", image("aff4://s")}}, "small");
  auto src2 = open_aff4(v2.string());
  ASSERT_EQ(src2->size(), 5000u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 5000, read_all(*src2).begin()));
  Json unsized = stream("aff4://s", data_file(data, "data"), 4096, 4, "snappy");
  unsized["size"] = nullptr;
  Json img = image("aff4://s");
  img["size"] = 2 * 4096;
  auto v3 = build(Json{{"streams", {unsized}}, {"image", img}}, "unsized");
  EXPECT_TRUE(read_all(*open_aff4(v3.string())) == data);
}

TEST_F(Aff4Reader, TruncatedAndBrokenZipFilesAreRefused) {
  Bytes data = sample(3 * 4096);
  auto volume = build(Json{{"streams", {stream("aff4://s", data_file(data, "data"), 4096, 4, "snappy")}},
                           {"image", image("aff4://s")}},
                      "whole");
  Bytes file = test::read_file(volume);
  // The end of central directory record, found from the end.
  size_t eocd = file.size() - 22;
  while (eocd > 0 && !(file[eocd] == 'P' && file[eocd + 1] == 'K' && file[eocd + 2] == 5 && file[eocd + 3] == 6))
    --eocd;
  const std::string bad_zip = "AFF4 inválido (ZIP): not a valid ZIP archive";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  Bytes dir_offset_wild = file;
  dir_offset_wild[eocd + 16] = 0xFF;
  dir_offset_wild[eocd + 19] = 0x7F;
  Bytes dir_truncated = file;
  dir_truncated.resize(eocd + 10);
  Bytes no_dir(file.begin(), file.begin() + static_cast<long>(file.size() / 2));
  Bytes entries_wild = file;
  entries_wild[eocd + 10] = 0xFF;
  entries_wild[eocd + 11] = 0xFF;
  // The local header of the metadata member, found by its name after it.
  const std::string turtle_name = "information.turtle";
  size_t turtle_local = 0;
  for (size_t i = 0; i + 30 + turtle_name.size() <= file.size(); ++i)
    if (file[i] == 'P' && file[i + 1] == 'K' && file[i + 2] == 3 && file[i + 3] == 4 &&
        std::equal(turtle_name.begin(), turtle_name.end(), file.begin() + static_cast<long>(i + 30))) {
      turtle_local = i;
      break;
    }
  ASSERT_GT(turtle_local, 0u);
  Bytes local_broken = file;
  local_broken[turtle_local] = 'X';
  Case cases[] = {
      {"empty", {}, bad_zip},
      {"half a volume", no_dir, bad_zip},
      {"end record cut", dir_truncated, bad_zip},
      {"directory offset past the end", dir_offset_wild, "AFF4 inválido (ZIP): not a valid ZIP archive"},
      {"entry count wrong", entries_wild, "AFF4 inválido (ZIP): not a valid ZIP archive"},
      {"the metadata's local header broken", local_broken,
       "erro de E/S: AFF4: entrada information.turtle ilegível: cabeçalho local inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of([&] { open_aff4_volume(std::make_shared<MemorySource>(c.bytes)); }), c.error);
  }
}

TEST_F(Aff4Reader, TargetLinesAndCompressionNames) {
  struct Case {
    const char* method;
    Aff4Compression c;
  };
  Case cases[] = {{"http://code.google.com/p/SNAPPY/", Aff4Compression::Snappy},
                  {"https://code.google.com/p/lz4/", Aff4Compression::Lz4},
                  {"https://tools.ietf.org/html/rfc1951", Aff4Compression::Deflate},
                  {"https://www.ietf.org/rfc/rfc1950.txt", Aff4Compression::Zlib},
                  {"http://aff4.org/Schema#NullCompressor", Aff4Compression::None},
                  {"", Aff4Compression::None}};
  for (const auto& c : cases) EXPECT_EQ(aff4_compression(c.method), c.c) << c.method;

  // Defaults and symbolic streams, through a map whose targets are all symbolic.
  Bytes data(100, 7);
  std::string turtle = "@prefix aff4: <" + kA + "> .\n<aff4://s> a aff4:ImageStream ; aff4:chunkSize \"+\" ; "
                       "aff4:chunksInSegment \"-3\" .\n<aff4://i> a aff4:Image ; aff4:dataStream <aff4://s> .\n";
  Json d{{"streams", {stream("aff4://s", data_file(data, "d"), 32768, 2048, "none")}}, {"turtle", turtle}};
  auto v = build(d, "defaults");
  auto src = open_aff4(v.string());
  ASSERT_EQ(src->streams().size(), 1u);
  EXPECT_EQ(src->streams()[0].chunk_size, 32768u);
  EXPECT_EQ(src->streams()[0].chunks_in_segment, 2048u);
  EXPECT_EQ(src->size(), 0u);

  for (auto [line, byte] : std::vector<std::pair<std::string, int>>{{"SymbolicStream7f", 0x7f},
                                                                      {"SymbolicStream07F", 0x7f},
                                                                      {"SymbolicStreamFF", 0xff},
                                                                      {"SymbolicStream+0a", 0x0a},
                                                                      {"SymbolicStream100", -1},
                                                                      {"SymbolicStream", -1},
                                                                      {"SymbolicStreamzz", -1}}) {
    SCOPED_TRACE(line);
    Json m{{"urn", "aff4://m"}, {"size", 10}, {"idx", kA + line + "\n"}, {"entries", {{0, 10, 0, 0}}}};
    auto vol = build(Json{{"maps", {m}}, {"image", image("aff4://m")}}, "sym");
    if (byte < 0) {
      EXPECT_EQ(test::error_of([&] { open_aff4(vol.string()); }), "AFF4: fluxo simbólico inválido");
      continue;
    }
    EXPECT_TRUE(read_all(*open_aff4(vol.string())) == Bytes(10, static_cast<uint8_t>(byte)));
  }
}

// A volume of 200,000 members (100,000 bevies of one chunk each, written by
// Python's zipfile with its ZIP64 records): opening reads the directory in a
// few large pieces, not each member's header (that took over a minute), and
// every chunk still reads back.
TEST_F(Aff4Reader, TwoHundredThousandMembersOpenByTheirDirectory) {
  constexpr uint64_t kChunks = 100000, kChunk = 64;
  const std::filesystem::path fixture = test::cached_fixture(
      "aff4-200k-members.aff4", {"zelto-core/tests/aff4/build_volume.py"},
      [&](const std::filesystem::path& tmp, const std::filesystem::path& out) {
        test::require_tool(kPython);
        test::write_file(tmp / "data", test::random_bytes(kChunks * kChunk, 21));
        Json d{{"streams", {stream("aff4://many", (tmp / "data").string(), kChunk, 1, "none")}},
               {"image", image("aff4://many")},
               {"out", out.string()}};
        test::write_text(tmp / "d.json", d.dump());
        test::run(std::string(kPython) + " " +
                  test::shell_quoted(test::source_dir() / "zelto-core/tests/aff4/build_volume.py") + " " +
                  test::shell_quoted(tmp / "d.json"));
      });
  const Bytes file = test::read_file(fixture);
  const Bytes data = test::random_bytes(kChunks * kChunk, 21);
  auto counted = std::make_shared<test::CountingSource>(file);
  auto src = open_aff4_volume(counted);
  ASSERT_EQ(src->size(), data.size());
  EXPECT_LT(counted->reads(), 100u);
  EXPECT_LT(counted->bytes_read(), file.size() * 3 / 4);
  for (uint64_t c : {uint64_t{0}, kChunks / 2 + 7, kChunks - 1}) {
    Bytes chunk(kChunk);
    ASSERT_EQ(src->read_at(c * kChunk, chunk), kChunk);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), data.begin() + static_cast<long>(c * kChunk))) << c;
  }
  EXPECT_TRUE(read_all(*src) == data);
}

// A few megabytes claiming 64 TiB: a stream that says more than its bevies
// hold is refused at opening (its reads would all fail, for days); what a
// map leaves out reads as zeros, without a read of the volume.
TEST_F(Aff4Reader, ASizeBeyondWhatTheBeviesHoldIsRefusedAndMapHolesCostNothing) {
  const uint64_t kClaim = 64ull << 40;
  Bytes data = sample(3 << 20);
  Json huge = stream("aff4://s", data_file(data, "data"), 32768, 2048, "snappy");
  huge["size"] = kClaim;
  auto v = build(Json{{"streams", {huge}}, {"image", image("aff4://s")}}, "claim");
  EXPECT_EQ(test::error_of([&] { open_aff4(v.string()); }),
            "AFF4: o fluxo aff4://s tem " + std::to_string(kClaim) + " bytes, mas seus bevies guardam só " +
                std::to_string(96 * 32768) + " (volume incompleto ou danificado)");
  // A map taking more of a stream that states no size than it holds.
  Json unsized = stream("aff4://s", data_file(data, "data"), 32768, 2048, "snappy");
  unsized["size"] = nullptr;
  Json greedy = {{"urn", "aff4://m"}, {"size", kClaim}, {"idx", "aff4://s\n"},
                 {"entries", {{0, 1 << 20, 0, 0}, {kClaim - (1 << 20), 1 << 20, kClaim - (1 << 20), 0}}}};
  auto g = build(Json{{"streams", {unsized}}, {"maps", {greedy}}, {"image", image("aff4://m")}}, "greedy");
  EXPECT_EQ(test::error_of([&] { open_aff4(g.string()); }),
            "AFF4: o fluxo aff4://s tem " + std::to_string(kClaim) + " bytes, mas seus bevies guardam só " +
                std::to_string(96 * 32768) + " (volume incompleto ou danificado)");
  // A sparse map of 64 TiB over those 3 MiB: the holes read as zeros and
  // cost no read at all.
  Json sparse = {{"urn", "aff4://m"}, {"size", kClaim}, {"idx", "aff4://s\n"},
                 {"entries", {{0, 1 << 20, 0, 0}, {kClaim - (2 << 20), 2 << 20, 1 << 20, 0}}}};
  Json sized = stream("aff4://s", data_file(data, "data"), 32768, 2048, "snappy");
  auto sp = build(Json{{"streams", {sized}}, {"maps", {sparse}}, {"image", image("aff4://m")}}, "sparse");
  auto counted = std::make_shared<test::CountingSource>(test::read_file(sp));
  auto src = open_aff4_volume(counted);
  ASSERT_EQ(src->size(), kClaim);
  const uint64_t before = counted->reads();
  Bytes hole(8 << 20, 1);
  for (uint64_t at : {uint64_t{1} << 20, kClaim / 2, kClaim - (10 << 20)}) {
    ASSERT_EQ(src->read_at(at, hole), hole.size());
    EXPECT_TRUE(std::all_of(hole.begin(), hole.end(), [](uint8_t b) { return b == 0; })) << at;
  }
  EXPECT_EQ(counted->reads(), before);
  Bytes tail(2 << 20);
  ASSERT_EQ(src->read_at(kClaim - (2 << 20), tail), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + (1 << 20)));
}

TEST_F(Aff4Reader, OpenSourceWrapsReaderErrorsAsInvalidData) {
  Bytes data = sample(100);
  auto v = build(Json{{"streams", {stream("aff4://s", data_file(data, "d"), 4096, 4, "snappy")}},
                      {"image", image("aff4://s")}, {"leave_out", {"information.turtle"}}},
                 "wrapped");
  EXPECT_EQ(test::error_of([&] { open_source(v.string()); }), "erro de E/S: AFF4 sem information.turtle");
}

}  // namespace
}  // namespace zelto
