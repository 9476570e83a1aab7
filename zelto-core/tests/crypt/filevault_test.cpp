// FileVault 2 volumes on Core Storage written by gen_filevault.py around FAT,
// NTFS and HFS+ open with a password or a known volume key and read as the
// generator's plaintext, and as libfvde's fvdemount serves it. Edits of the volume header, the metadata block and
// the encrypted metadata (decrypted and encrypted again with OpenSSL's
// AES-XTS) give the outcomes of damaged and hostile volumes; the property
// list, base64 and key-unwrap readers have their own tables.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sstream>
#include <thread>

#include "crypt/filevault.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "support/unlock_checks.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

const fs::path& filevault_fixtures() {
  static const fs::path dir = test::cached_fixture(
      "filevault", {"zelto-core/tests/crypt/gen_filevault.py"}, [](const fs::path&, const fs::path& out) {
        for (const char* tool : {"python3", "mkfs.fat", "mcopy", "mkntfs", "xorriso"}) test::require_tool(tool);
        const fs::path gen = test::source_dir() / "zelto-core/tests/crypt/gen_filevault.py";
        test::run("python3 '" + gen.string() + "' '" + out.string() + "' 2>&1");
      });
  return dir;
}

std::string filevault_text_of(const std::string& name) { return test::read_text(filevault_fixtures() / name); }
Bytes bytes_of(const std::string& name) { return test::read_file(filevault_fixtures() / name); }
SourcePtr filevault_memory(Bytes b) { return std::make_shared<MemorySource>(std::move(b)); }

UnlockSecret filevault_password(std::string_view p) { return {UnlockSecret::Kind::password, SecretBytes(p.begin(), p.end())}; }
UnlockSecret filevault_raw_key(ByteSpan k) { return {UnlockSecret::Kind::key, secret_copy(k)}; }


std::string filevault_outcome(const UnlockResult& r) { return test::unlock_outcome(r); }
// Large unaligned pieces, as the scan and the readers ask.
Bytes filevault_read_volume(const ByteSource& v) { return test::read_volume(v, 250007); }

void filevault_put_le(Bytes& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The generator's places: the metadata block at 4096, the encrypted metadata
// at 16384 (the data offset, the volume's property list, the keys), each
// property list 512 bytes into its block.
constexpr size_t kMeta = 4096;
constexpr size_t kEncrypted = 16384;

// One 8192-byte unit of AES-128-XTS with the header's metadata key and
// tweak key, either way.
Bytes xts_unit(const Bytes& img, ByteSpan unit, uint64_t number, bool encrypt) {
  uint8_t key[32];
  std::copy_n(img.begin() + 176, 16, key);
  std::copy_n(img.begin() + 304, 16, key + 16);
  uint8_t tweak[16] = {};
  for (int i = 0; i < 8; ++i) tweak[i] = static_cast<uint8_t>(number >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(unit.size());
  int len = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_aes_128_xts(), nullptr, key, tweak, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx.get(), out.data(), &len, unit.data(), static_cast<int>(unit.size()));
  return out;
}

// The image with encrypted-metadata block i decrypted, edited and encrypted
// again.
Bytes with_block(Bytes img, size_t i, const std::function<void(Bytes&)>& edit) {
  const size_t at = kEncrypted + 8192 * i;
  Bytes plain = xts_unit(img, ByteSpan(img).subspan(at, 8192), i, false);
  edit(plain);
  const Bytes sealed = xts_unit(img, plain, i, true);
  std::copy(sealed.begin(), sealed.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
  return img;
}

// Replaces the first occurrence of `from` in a block's text by `to` of the
// same length.
std::function<void(Bytes&)> replace(std::string from, std::string to) {
  return [from, to](Bytes& b) {
    std::string s(b.begin(), b.end());
    const size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    std::copy(to.begin(), to.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
}

TEST(FileVault, OpensByPasswordOrVolumeKeyAndReadsTheLogicalVolume) {
  const std::string pass = filevault_text_of("password");
  for (const char* name : {"fv-fat", "fv-ntfs"}) {
    SCOPED_TRACE(name);
    const Bytes key = *hex_decode(filevault_text_of(std::string(name) + ".key"));
    const Bytes plain = bytes_of(std::string(name) + ".plain");
    Bytes long_key = key;
    long_key.insert(long_key.end(), 16, 0xAB);
    const std::vector<std::vector<UnlockSecret>> ways = {
        {filevault_password("wrong"), filevault_password(pass)},           // the second of two passwords
        {filevault_raw_key(long_key)},                           // 32 bytes: its first 16
        {filevault_raw_key(ByteSpan(key).first(15)), filevault_password(pass)},  // 15 bytes: passed over
        {UnlockSecret{UnlockSecret::Kind::recovery, secret_copy(key)}, filevault_password(pass)},
    };
    for (const auto& secrets : ways) {
      const UnlockResult r = open_filevault(open_file_source((filevault_fixtures() / (std::string(name) + ".img")).string()),
                                            secrets);
      ASSERT_EQ(filevault_outcome(r), "ok");
      const UnlockedVolume& u = std::get<UnlockedVolume>(r);
      EXPECT_EQ(u.description, "FileVault 2 (Core Storage, AES-128-XTS)");
      EXPECT_EQ(hex_encode(*u.key), hex_encode(key));
      // fv-ntfs declares one byte more than its file system: cut to 512.
      EXPECT_EQ(u.volume->size(), plain.size());
      EXPECT_TRUE(filevault_read_volume(*u.volume) == plain);
    }
  }
}

TEST(FileVault, SecretsThatDoNotOpen) {
  const Bytes img = bytes_of("fv-fat.img");
  EXPECT_EQ(filevault_outcome(open_filevault(filevault_memory(img), {})), "wrong");
  EXPECT_EQ(filevault_outcome(open_filevault(filevault_memory(img), std::vector{filevault_password("wrong"), filevault_password("")})), "wrong");
  const UnlockSecret keyfile{UnlockSecret::Kind::keyfile, SecretBytes(32, 1)};
  EXPECT_EQ(filevault_outcome(open_filevault(filevault_memory(img), std::vector{keyfile})), "wrong");
  // A wrong key is not detected: the volume reads as noise.
  const UnlockResult r = open_filevault(filevault_memory(img), std::vector{filevault_raw_key(Bytes(16, 7))});
  ASSERT_EQ(filevault_outcome(r), "ok");
  EXPECT_FALSE(filevault_read_volume(*std::get<UnlockedVolume>(r).volume) == bytes_of("fv-fat.plain"));
}

TEST(FileVault, EightThreadsReadWhatOneReads) {
  const UnlockResult r = open_filevault(filevault_memory(bytes_of("fv-ntfs.img")),
                                        std::vector{filevault_raw_key(*hex_decode(filevault_text_of("fv-ntfs.key")))});
  ASSERT_EQ(filevault_outcome(r), "ok");
  const SourcePtr v = std::get<UnlockedVolume>(r).volume;
  const Bytes one = filevault_read_volume(*v);
  std::vector<int> same(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Bytes got(one.size());
      const size_t piece = 1000 * static_cast<size_t>(t + 1) + 3;
      for (size_t off = 0; off < got.size(); off += piece)
        v->read_at(off, std::span<uint8_t>(got.data() + off, std::min(piece, got.size() - off)));
      same[static_cast<size_t>(t)] = got == one;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(8, 1));
}

TEST(FileVault, DamagedAndHostileVolumes) {
  const Bytes img = bytes_of("fv-fat.img");
  const Bytes key = *hex_decode(filevault_text_of("fv-fat.key"));
  auto edit = [&](size_t off, uint64_t v, int width) {
    Bytes b = img;
    filevault_put_le(b, off, v, width);
    return b;
  };
  // fv-fat writes its family identifier in upper case with hyphens.
  std::string family = filevault_text_of("fv-fat.layout").substr(filevault_text_of("fv-fat.layout").find("family ") + 7, 2);
  for (char& c : family) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    Bytes volume;
    const char* want;
  } cases[] = {
      {"shorter than 512 bytes", Bytes(img.begin(), img.begin() + 511), "bad: não é um volume Core Storage"},
      {"no CS", edit(88, 'X', 1), "bad: não é um volume Core Storage"},
      {"block type", edit(10, 0x11, 1), "bad: não é um volume Core Storage"},
      {"the byte after the block type is not read", edit(11, 0x7F, 1), "ok"},
      {"block size 0", edit(96, 0, 4), "unsupported: Core Storage com chave de metadados que não é AES-128"},
      {"block size above 1 MiB", edit(96, 1048577, 4),
       "unsupported: Core Storage com chave de metadados que não é AES-128"},
      {"key data of 32 bytes", edit(168, 32, 4), "unsupported: Core Storage com chave de metadados que não é AES-128"},
      {"metadata block beyond the volume", edit(104, img.size() / 4096, 8),
       "bad: bloco de metadados Core Storage fora do volume"},
      {"metadata block number overflowing", edit(104, uint64_t{1} << 62, 8),
       "bad: bloco de metadados Core Storage fora do volume"},
      {"metadata block cut short", edit(104, img.size() / 4096 - 1, 8), "bad: rótulo do disco truncado"},
      {"group descriptor beyond the volume", edit(kMeta + 220, 0xFFFFFFFF, 4), "bad: descritor de grupos truncado"},
      {"no encrypted metadata block", edit(kMeta + 1024 + 8, 0, 8), "bad: metadados Core Storage incompletos"},
      {"a huge block count reads what is there", edit(kMeta + 1024 + 8, ~uint64_t{0}, 8), "ok"},
      {"encrypted metadata beyond the volume", edit(kMeta + 1024 + 32, uint64_t{1} << 61, 8),
       "bad: metadados cifrados Core Storage fora do volume"},
      {"an all-zero block ends the walk", [&] {
         Bytes b = img;
         std::fill_n(b.begin() + kEncrypted + 8192, 8192, 0);
         return b;
       }(), "bad: metadados Core Storage incompletos"},
      {"a family identifier of 31 digits", with_block(img, 1, replace("<string>" + family, "<string>G" + family.substr(1))),
       "bad: metadados Core Storage incompletos"},
      {"white space before the size value", with_block(img, 1, replace("size</key><", "size</key> ")),
       "bad: metadados Core Storage incompletos"},
      {"a base64 text with -", with_block(img, 2, replace("<data>\n\t", "<data>\n-")),
       "bad: metadados Core Storage incompletos"},
      {"the XML slice running past its block", with_block(img, 2, [](Bytes& b) { filevault_put_le(b, 116, 8192 - 511, 4); }),
       "bad: metadados Core Storage incompletos"},
      {"a data offset beyond the volume", with_block(img, 0, [](Bytes& b) { filevault_put_le(b, 104, 0xFFFFFFFF, 4); }),
       "bad: dados do volume lógico Core Storage fora do volume"},
      // The segment block: a count, then (logical block, blocks, physical
      // block) at 80, 88 and 104 for the first entry; fv-fat's is 1024
      // blocks of 4096 bytes from logical block 0.
      {"a volume in two segments", with_block(img, 0, [](Bytes& b) { filevault_put_le(b, 64, 2, 4); }),
       "unsupported: volume lógico Core Storage em 2 segmentos"},
      {"no segment", with_block(img, 0, [](Bytes& b) { filevault_put_le(b, 64, 0, 4); }),
       "bad: segmento do volume lógico Core Storage inválido"},
      {"a segment from logical block 1", with_block(img, 0, [](Bytes& b) { filevault_put_le(b, 80, 1, 8); }),
       "bad: segmento do volume lógico Core Storage inválido"},
      {"a segment one block short of the volume", with_block(img, 0, [](Bytes& b) { filevault_put_le(b, 88, 1023, 4); }),
       "bad: volume lógico Core Storage maior que o seu segmento"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filevault_outcome(open_filevault(filevault_memory(c.volume), std::vector{filevault_raw_key(key)})), c.want);
  }
}

TEST(FileVault, FailingReads) {
  const Bytes img = bytes_of("fv-fat.img");
  const Bytes key = *hex_decode(filevault_text_of("fv-fat.key"));
  for (uint64_t at : {uint64_t{0}, uint64_t{kMeta}, uint64_t{kMeta + 1024}, uint64_t{kEncrypted + 8192}}) {
    SCOPED_TRACE(at);
    auto src = std::make_shared<test::FaultySource>(img);
    src->fail_range(at, 1);
    const std::string got = filevault_outcome(open_filevault(src, std::vector{filevault_raw_key(key)}));
    EXPECT_EQ(got.rfind("bad: ", 0), 0u) << got;
    EXPECT_EQ(got.find("Core Storage"), std::string::npos) << got;  // the I/O error's text
  }
  auto slow = std::make_shared<test::FaultySource>(img);
  slow->cap_per_read(700);
  const UnlockResult r = open_filevault(slow, std::vector{filevault_raw_key(key)});
  ASSERT_EQ(filevault_outcome(r), "ok");
  EXPECT_TRUE(filevault_read_volume(*std::get<UnlockedVolume>(r).volume) == bytes_of("fv-fat.plain"));
}

TEST(FileVault, AnIterationCountAboveTheCapIsNotDerived) {
  const Bytes img = with_block(bytes_of("fv-fat.img"), 2, [](Bytes& b) {
    // The passphrase structure's count (offset 168 of its base64 text) is
    // replaced by re-encoding the whole text.
    std::string s(b.begin(), b.end());
    const size_t open = s.find("<data>") + 6;
    const size_t close = s.find("</data>", open);
    Bytes raw = *decode_base64_plist(s.substr(open, close - open));
    filevault_put_le(raw, 168, 0xFFFFFFFF, 4);
    std::unique_ptr<uint8_t[]> out(new uint8_t[4 * raw.size()]);
    const int n = EVP_EncodeBlock(out.get(), raw.data(), static_cast<int>(raw.size()));
    std::string text(reinterpret_cast<char*>(out.get()), static_cast<size_t>(n));
    ASSERT_LE(text.size(), close - open);
    text.append(close - open - text.size(), '\n');
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(open));
  });
  EXPECT_EQ(filevault_outcome(open_filevault(filevault_memory(img), std::vector{filevault_password("x")})),
            "unsupported: iterações PBKDF2 4294967295 acima do limite de 50000000");
  // A key secret needs no derivation.
  EXPECT_EQ(filevault_outcome(open_filevault(filevault_memory(img), std::vector{filevault_raw_key(*hex_decode(filevault_text_of("fv-fat.key")))})), "ok");
}

TEST(FileVault, AnIterationCountOfZeroDerivesWithOne) {
  // fv-ntfs was wrapped with one PBKDF2 round and stores 0.
  const Bytes img = bytes_of("fv-ntfs.img");
  ASSERT_EQ(filevault_outcome(open_filevault(filevault_memory(img), std::vector{filevault_password(filevault_text_of("password"))})), "ok");
}

// ---- the field's tool on the same volume

// fvdemount serves the logical volume as the file fvde1 on a FUSE mount under
// a folder of mktemp's, unmounted on the way out whatever happens; this is
// the SHA-256 of what it served.
std::string fvdemount_sha256(const std::string& secret_option, const fs::path& image) {
  const std::string script =
      R"(m=$(mktemp -d) || exit 1; )"
      R"(unmount() { umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null; rmdir "$m"; }; trap unmount EXIT; )"
      R"(fvdemount "$@" "$m" >/dev/null 2>&1 && sha256sum "$m/fvde1")";
  const std::string out =
      test::run("sh -c " + test::shell_quoted(script) + " fvdemount " + secret_option + " " + test::shell_quoted(image));
  return out.substr(0, out.find(' '));
}

// libfvde (fvdeinfo, fvdemount) is the independent reader: it unlocks fv-hfs
// with either crypto user's password (the second user's is the one listed
// second) or the volume key (it takes a key as right only when the logical
// volume then holds HFS+), reports the logical volume's size, and serves the
// plaintext; ours, opened with the same secret, must be the same bytes. A
// wrong password opens neither.
TEST(FileVault, FvdeReadsTheSameLogicalVolume) {
  for (const char* tool : {"fvdeinfo", "fvdemount"}) test::require_tool(tool);
  const fs::path image = filevault_fixtures() / "fv-hfs.img";
  const std::string pass = filevault_text_of("password");
  const std::string other = filevault_text_of("password-other");
  const std::string key = filevault_text_of("fv-hfs.key");
  const struct {
    std::string option;
    UnlockSecret secret;
  } cases[] = {
      {"-p " + test::shell_quoted(pass), filevault_password(pass)},
      {"-p " + test::shell_quoted(other), filevault_password(other)},
      {"-k " + key, filevault_raw_key(*hex_decode(key))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const UnlockResult r = open_filevault(open_file_source(image.string()), std::vector{c.secret});
    ASSERT_EQ(filevault_outcome(r), "ok");
    const SourcePtr ours = std::get<UnlockedVolume>(r).volume;
    const std::string info = test::run("fvdeinfo " + c.option + " " + test::shell_quoted(image) + " 2>&1");
    EXPECT_NE(info.find("Logical volume:\n\tSize:\t\t\t\t" + std::to_string(ours->size()) + " bytes\n"),
              std::string::npos)
        << info;
    EXPECT_EQ(fvdemount_sha256(c.option, image), test::sha256_hex(filevault_read_volume(*ours)));
  }
  const std::string wrong = test::run("fvdeinfo -p " + test::shell_quoted("errada") + " " +
                                      test::shell_quoted(image) + " 2>&1 || true");
  EXPECT_NE(wrong.find("Unable to unlock keys."), std::string::npos) << wrong;
  EXPECT_EQ(filevault_outcome(open_filevault(open_file_source(image.string()), std::vector{filevault_password("errada")})),
            "wrong");
}

TEST(FileVault, PlistValues) {
  const struct {
    const char* name;
    std::string xml;
    std::optional<std::string> want;
  } cases[] = {
      {"string", "<dict><key>k</key><string> v1 </string></dict>", "v1"},
      {"element with attributes", "<key>k</key><data id=\"1\">\n\tQUJD\n</data>", "QUJD"},
      {"white space before the value", "<key>k</key>\n<string>v</string>", std::nullopt},
      {"an empty element, then a later one", "<key>k</key><string/><key>k</key><string>v2</string>", "v2"},
      {"blank content, then a later one", "<key>k</key><string> \n</string><key>k</key><integer>5</integer>", "5"},
      {"no closing tag", "<key>k</key><string>v", std::nullopt},
      {"another key", "<key>kk</key><string>v</string>", std::nullopt},
      {"the needle at the very end", "<key>k</key>", std::nullopt},
      {"an opening tag without >", "<key>k</key><string", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plist_value(c.xml, "k"), c.want);
  }
}

TEST(FileVault, EveryPlistValueUpToTheCap) {
  const std::string xml =
      "<key>k</key><data>a</data><key>k</key><data/><key>k</key><string> b </string><key>k</key><data>c</data>";
  EXPECT_EQ(plist_values(xml, "k", 10), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(plist_values(xml, "k", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plist_values(xml, "k", 0), std::vector<std::string>{});
  EXPECT_EQ(plist_values(xml, "x", 10), std::vector<std::string>{});
}

TEST(FileVault, Base64AsPropertyListsWriteIt) {
  auto text = [](const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; };
  EXPECT_EQ(text(decode_base64_plist("\tQUJD\nREVG\r\n R0g=\n")), "ABCDEFGH");
  EXPECT_EQ(text(decode_base64_plist("QUJDRA==")), "ABCD");
  EXPECT_EQ(text(decode_base64_plist("QUJDRA")), "ABCD");  // leftover bits dropped
  EXPECT_EQ(text(decode_base64_plist("")), "");
  EXPECT_EQ(text(decode_base64_plist("QU-J")), "<none>");
  EXPECT_EQ(text(decode_base64_plist("QU_J")), "<none>");
  EXPECT_EQ(text(decode_base64_plist("QUJD\xC3\xA9")), "<none>");
  EXPECT_EQ(hex_encode(*decode_base64_plist("+/+/")), "fbffbf");
}

TEST(FileVault, KeyUnwrapFollowsRfc3394) {
  // RFC 3394, 4.1: a 128-bit key under a 128-bit key-encryption key.
  const Bytes kek = *hex_decode("000102030405060708090A0B0C0D0E0F");
  const Bytes wrapped = *hex_decode("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");
  const auto key = aes_key_unwrap(kek, wrapped);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(*key), "00112233445566778899aabbccddeeff");
  Bytes bad = wrapped;
  bad[5] ^= 1;
  EXPECT_FALSE(aes_key_unwrap(kek, bad));
  EXPECT_FALSE(aes_key_unwrap(kek, ByteSpan(wrapped).first(16)));
  EXPECT_FALSE(aes_key_unwrap(*hex_decode("000102030405060708090A0B0C0D0E0F1011121314151617"), wrapped));
}

TEST(FileVault, MetadataSlicesStayInTheirBlock) {
  Bytes block(8192, 'x');
  auto slice = [&](uint32_t off, uint32_t len) {
    filevault_put_le(block, 112, off, 4);
    filevault_put_le(block, 116, len, 4);
    return metadata_slice(block, 112);
  };
  EXPECT_EQ(slice(8000, 192)->size(), 192u);
  EXPECT_FALSE(slice(8000, 193));
  EXPECT_FALSE(slice(8192, 0));
  EXPECT_FALSE(slice(1, 0xFFFFFFFF));
  block[8000] = static_cast<char>(0xFF);
  EXPECT_EQ(slice(8000, 2), "\xEF\xBF\xBDx");  // invalid UTF-8 as U+FFFD
  EXPECT_FALSE(metadata_slice(Bytes(100, 0), 96));
}

}  // namespace
}  // namespace zelto
