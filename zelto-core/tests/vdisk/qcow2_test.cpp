// QCOW2 images built here field by field: every refusal of the opener with its
// text, hostile tables and sizes, and the reads of each kind of cluster.

#include "vdisk/qcow2.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "open/open.hpp"
#include "support/packers.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

void qcow2_put_be(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// A 4 KiB-cluster image of `clusters` virtual clusters: header, extensions,
// L1 at cluster 1, one L2 table at cluster 2, data from cluster 3 on.
struct Qcow2Builder {
  static constexpr uint64_t c = 4096;
  uint32_t version = 3;
  uint32_t cluster_bits = 12;
  uint64_t virtual_size = 16 * c;
  uint32_t encryption = 0;
  uint64_t incompatible = 0;
  uint8_t compression_type = 0;
  std::string backing;
  std::optional<std::string> backing_format;
  uint32_t l1_size = 1;
  uint64_t l1_offset = c;
  std::vector<uint64_t> l2 = std::vector<uint64_t>(512, 0);
  Bytes data;  // placed at cluster 3

  // A stored cluster k (0-based into `data` clusters) for virtual cluster v.
  void stored(unsigned v, unsigned k) { l2[v] = (3 + k) * c; }

  Bytes build() const {
    Bytes b(3 * c, 0);
    std::memcpy(b.data(), "QFI\xFB", 4);
    qcow2_put_be(b, 4, version, 4);
    qcow2_put_be(b, 20, cluster_bits, 4);
    qcow2_put_be(b, 24, virtual_size, 8);
    qcow2_put_be(b, 32, encryption, 4);
    qcow2_put_be(b, 36, l1_size, 4);
    qcow2_put_be(b, 40, l1_offset, 8);
    size_t ext = 72;
    if (version == 3) {
      qcow2_put_be(b, 72, incompatible, 8);
      qcow2_put_be(b, 100, 112, 4);
      b[104] = compression_type;
      ext = 112;
    }
    if (backing_format) {
      qcow2_put_be(b, ext, 0xE2792ACA, 4);
      qcow2_put_be(b, ext + 4, backing_format->size(), 4);
      std::memcpy(b.data() + ext + 8, backing_format->data(), backing_format->size());
      ext += 8 + (backing_format->size() + 7) / 8 * 8;
    }
    qcow2_put_be(b, ext, 0, 8);
    if (!backing.empty()) {
      qcow2_put_be(b, 8, 1024, 8);
      qcow2_put_be(b, 16, backing.size(), 4);
      std::memcpy(b.data() + 1024, backing.data(), backing.size());
    }
    qcow2_put_be(b, c, 2 * c, 8);  // L1[0] -> L2 at cluster 2
    for (size_t i = 0; i < l2.size(); ++i) qcow2_put_be(b, 2 * c + 8 * i, l2[i], 8);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

std::string open_error(const fs::path& p) { return test::error_of([&] { open_source(p.string()); }); }

TEST(Qcow2, OpenerRefusalsAndTheirTexts) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(Qcow2Builder&)> change;
    std::string error;
    size_t cut = 0;  // keep only this many bytes when non-zero
  };
  const Case cases[] = {
      {"header cut at 71 bytes", [](Qcow2Builder&) {}, "cabeçalho QCOW2 truncado", 71},
      {"version 1", [](Qcow2Builder& q) { q.version = 1; }, "versão QCOW 1 não suportada"},
      {"version 4", [](Qcow2Builder& q) { q.version = 4; }, "versão QCOW 4 não suportada"},
      {"cluster bits 8", [](Qcow2Builder& q) { q.cluster_bits = 8; }, "tamanho de cluster inválido (2^8)"},
      {"cluster bits 22", [](Qcow2Builder& q) { q.cluster_bits = 22; }, "tamanho de cluster inválido (2^22)"},
      {"legacy AES", [](Qcow2Builder& q) { q.encryption = 1; }, "imagem QCOW2 cifrada (AES legado) não é suportada"},
      {"LUKS", [](Qcow2Builder& q) { q.encryption = 2; },
       "imagem QCOW2 cifrada (LUKS) não é suportada; abra o volume LUKS depois de convertê-la"},
      {"external data and extended L2", [](Qcow2Builder& q) { q.incompatible = (1 << 2) | (1 << 4); },
       "QCOW2 com arquivo de dados externo não é suportado"},
      {"extended L2", [](Qcow2Builder& q) { q.incompatible = 1 << 4; }, "QCOW2 com L2 estendido não é suportado"},
      {"unknown compression", [](Qcow2Builder& q) { q.incompatible = 1 << 3; q.compression_type = 2; },
       "tipo de compressão QCOW2 desconhecido"},
      {"backing name of 1024 bytes", [](Qcow2Builder& q) { q.backing = std::string(1024, 'a'); },
       "nome do arquivo de apoio QCOW2 inválido"},
      {"nbd with host", [](Qcow2Builder& q) { q.backing = "nbd:host"; },
       "o arquivo de apoio nbd:host não é um arquivo local; só caminhos de arquivo são suportados"},
      {"nbd alone", [](Qcow2Builder& q) { q.backing = "nbd"; },
       "o arquivo de apoio nbd não é um arquivo local; só caminhos de arquivo são suportados"},
      {"json", [](Qcow2Builder& q) { q.backing = "json:{\"file\":{}}"; },
       "o arquivo de apoio json:{\"file\":{}} não é um arquivo local; só caminhos de arquivo são suportados"},
      {"url", [](Qcow2Builder& q) { q.backing = "http://x/y"; },
       "o arquivo de apoio http://x/y não é um arquivo local; só caminhos de arquivo são suportados"},
      {"L1 of 512 MiB and one entry", [](Qcow2Builder& q) { q.l1_size = 0x4000001; },
       "tabela L1 grande demais (67108865 entradas)"},
      {"L1 past the end of the file", [](Qcow2Builder& q) { q.l1_offset = 1ull << 40; }, "fim da origem"},
      {"L1 size far beyond the file", [](Qcow2Builder& q) { q.l1_size = 0x4000000; }, "fim da origem"},
      {"missing backing file", [](Qcow2Builder& q) { q.backing = "nada.qcow2"; }, "disco pai não encontrado (procurado: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Qcow2Builder q;
    c.change(q);
    Bytes img = q.build();
    if (c.cut) img.resize(c.cut);
    const fs::path p = dir / "img.qcow2";
    test::write_file(p, img);
    const std::string err = open_error(p);
    EXPECT_EQ(err.rfind("erro de E/S: QCOW2 " + p.string() + ": " + c.error, 0), 0u) << err;
  }
}

TEST(Qcow2, ReadsEachKindOfCluster) {
  test::TempDir dir;
  const uint64_t c = Qcow2Builder::c;
  const Bytes plain = test::random_bytes(2 * c, 1);
  Bytes text(c);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("qcow2 texto "[i % 12]);
  const Bytes zlib = test::zlib_pack(text, 6);
  const Bytes deflate(zlib.begin() + 2, zlib.end() - 4);  // without the zlib header and checksum
  Qcow2Builder q;
  q.data = plain;                                  // clusters 3 and 4
  q.stored(0, 0);                                  // back to back with
  q.stored(1, 1);                                  // virtual cluster 1
  q.l2[2] = (3 * c) | 1;                           // zero flag wins
  const uint64_t comp_at = 5 * c + 100;            // not on a sector boundary
  q.data.resize(2 * c + 100, 0xEE);
  q.data.insert(q.data.end(), deflate.begin(), deflate.end());
  const uint64_t sectors = (comp_at % 512 + deflate.size() + 511) / 512 - 1;
  q.l2[3] = (1ull << 62) | (sectors << (70 - 12)) | comp_at;
  const fs::path p = dir / "img.qcow2";
  test::write_file(p, q.build());
  SourcePtr src = open_source(p.string());
  ASSERT_EQ(src->size(), 16 * c);
  const Bytes all = read_range(*src, 0, 16 * c);
  Bytes want(16 * c, 0);
  std::copy(plain.begin(), plain.end(), want.begin());
  std::copy(text.begin(), text.end(), want.begin() + 3 * c);
  EXPECT_TRUE(all == want);
  // The compressed cluster read again from its middle, from the cache.
  EXPECT_EQ(read_range(*src, 3 * c + 10, 5), Bytes(text.begin() + 10, text.begin() + 15));
}

TEST(Qcow2, DamagedCompressedClustersFailTheRead) {
  test::TempDir dir;
  const uint64_t c = Qcow2Builder::c;
  Bytes text(c, 'x');
  const Bytes zlib = test::zlib_pack(text, 6);
  const Bytes deflate(zlib.begin() + 2, zlib.end() - 4);
  const Bytes half(text.begin(), text.begin() + c / 2);
  const Bytes zlib_half = test::zlib_pack(half, 6);
  const Bytes deflate_half(zlib_half.begin() + 2, zlib_half.end() - 4);
  struct Case {
    const char* name;
    Bytes stored;
    bool zstd;
    uint64_t sectors;  // additional sectors recorded
    std::string error; // "" when the read succeeds
    Bytes want;        // first bytes of the cluster when it does
  };
  Bytes cut(deflate.begin(), deflate.begin() + deflate.size() / 2);
  Bytes zstd_frame = test::zstd_pack(text, 3);
  const Case cases[] = {
      {"whole deflate stream", deflate, false, 0, "", text},
      {"stream that ends early: zeros after it", deflate_half, false, 0, "", [&] {
         Bytes w = half;
         w.resize(c, 0);
         return w;
       }()},
      {"stream cut before its end", cut, false, 0, "cluster deflate inválido: ", {}},
      {"garbage", Bytes(64, 0xFF), false, 0, "cluster deflate inválido: ", {}},
      {"zstd frame", zstd_frame, true, 0, "", text},
      {"zstd frame cut", Bytes(zstd_frame.begin(), zstd_frame.end() - 3), true, 0, "cluster zstd inválido: ", {}},
      {"zstd garbage", Bytes(64, 0x11), true, 0, "cluster zstd inválido: ", {}},
      {"stored length past the end of the file: what there is", deflate, false, 200, "", text},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Qcow2Builder q;
    if (k.zstd) {
      q.incompatible = 1 << 3;
      q.compression_type = 1;
    }
    q.data = k.stored;
    q.l2[0] = (1ull << 62) | (k.sectors << (70 - 12)) | (3 * c);
    const fs::path p = dir / "img.qcow2";
    test::write_file(p, q.build());
    SourcePtr src = open_source(p.string());
    Bytes got(c);
    const std::string err = test::error_of([&] { read_full(*src, 0, got); });
    if (k.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(got == k.want);
    } else {
      EXPECT_EQ(err.rfind("erro de E/S: " + k.error, 0), 0u) << err;
      // The source stays usable: the unallocated clusters still read.
      EXPECT_EQ(read_range(*src, c, 10), Bytes(10, 0));
    }
  }
}

TEST(Qcow2, HostileTablesStayBounded) {
  test::TempDir dir;
  const uint64_t c = Qcow2Builder::c;
  const fs::path p = dir / "img.qcow2";
  {
    // The L2 table is the L1 table itself, and a data cluster is the header:
    // every read answers what those bytes say, once, without looping.
    Qcow2Builder q;
    Bytes b = q.build();
    qcow2_put_be(b, c, c, 8);      // L1[0] -> its own cluster
    qcow2_put_be(b, c + 8, 0, 8);  // entry 1: unallocated
    test::write_file(p, b);
    SourcePtr src = open_source(p.string());
    const Bytes first = read_range(*src, 0, c);
    EXPECT_TRUE(first == Bytes(b.begin() + c, b.begin() + 2 * c));  // cluster 0 stored at the L1's cluster
    EXPECT_EQ(read_range(*src, c, c), Bytes(c, 0));
  }
  {
    // A data cluster past the end of the file fails the read, a huge virtual
    // size with a small table reads zeros past the table's reach.
    Qcow2Builder q;
    q.virtual_size = UINT64_MAX;
    q.l2[0] = (1ull << 50);
    test::write_file(p, q.build());
    SourcePtr src = open_source(p.string());
    EXPECT_EQ(test::error_of([&] { read_range(*src, 0, 10); }), "erro de E/S: fim da origem");
    EXPECT_EQ(read_range(*src, 1ull << 60, 10), Bytes(10, 0));
    EXPECT_EQ(read_range(*src, UINT64_MAX - 5, 10), Bytes(5, 0));
  }
  {
    // Data cluster offsets at the top of their field: no overflow.
    Qcow2Builder q;
    q.l2[0] = 0x00FFFFFFFFFFFE00ull;
    q.l2[1] = (1ull << 62) | 0x3FFFFFFFFFFFull;
    test::write_file(p, q.build());
    SourcePtr src = open_source(p.string());
    EXPECT_NE(test::error_of([&] { read_range(*src, 0, 10); }), "");
    EXPECT_NE(test::error_of([&] { read_range(*src, c, 10); }), "");
  }
}

TEST(Qcow2, BackingFiles) {
  test::TempDir dir;
  const uint64_t c = Qcow2Builder::c;
  // A backing file that is itself a QCOW2 image, 2.5 clusters long as a file.
  Qcow2Builder inner;
  const Bytes inner_bytes = inner.build();
  test::write_file(dir / "base.img", inner_bytes);
  Qcow2Builder q;
  q.backing = "base.img";
  q.data = Bytes(c, 0x77);
  q.stored(1, 0);
  for (uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    q.version = version;
    q.backing_format = "raw";
    test::write_file(dir / "child.qcow2", q.build());
    SourcePtr src = open_source((dir / "child.qcow2").string());
    const Bytes first = read_range(*src, 0, c);
    if (version == 3) {
      // Declared raw: read as plain bytes, the header included.
      EXPECT_TRUE(first == Bytes(inner_bytes.begin(), inner_bytes.begin() + c));
    } else {
      // A version 2 image's format note is not read: the backing file opens
      // as the QCOW2 image it is, whose clusters are all zeros.
      EXPECT_EQ(first, Bytes(c, 0));
    }
    EXPECT_EQ(read_range(*src, c, c), Bytes(c, 0x77));
  }
  // A raw backing file shorter than the child: zeros past its end.
  test::write_file(dir / "short.raw", Bytes(c + c / 2, 0x42));
  q.version = 3;
  q.backing = "short.raw";
  q.stored(1, 0);
  test::write_file(dir / "child.qcow2", q.build());
  SourcePtr src = open_source((dir / "child.qcow2").string());
  Bytes want(4 * c, 0);
  std::fill(want.begin(), want.begin() + c, 0x42);
  std::fill(want.begin() + c, want.begin() + 2 * c, 0x77);
  EXPECT_TRUE(read_range(*src, 0, 4 * c) == want);
  // A version 2 image whose byte 104 says zstd still reads deflate.
  Qcow2Builder v2;
  v2.version = 2;
  const Bytes zlib = test::zlib_pack(Bytes(c, 'k'), 6);
  v2.data = Bytes(zlib.begin() + 2, zlib.end() - 4);
  v2.l2[0] = (1ull << 62) | (3 * c);
  Bytes b = v2.build();
  b[104] = 1;
  test::write_file(dir / "v2.qcow2", b);
  EXPECT_EQ(read_range(*open_source((dir / "v2.qcow2").string()), 0, c), Bytes(c, 'k'));
}

}  // namespace
}  // namespace zelto
