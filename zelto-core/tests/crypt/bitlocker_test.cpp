// BitLocker volumes written by gen_bitlocker.py around FAT and NTFS file
// systems open with every protector and method and read as the generator's
// plaintext; dislocker-file writes the same plaintext and bdeinfo accepts
// them. Metadata built in the test (sealed with OpenSSL's own AES-CCM) gives
// the outcomes of the edge cases and of damaged and hostile volumes.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "crypt/bitlocker.hpp"
#include "support/faulty_source.hpp"
#include "support/tools.hpp"
#include "support/unlock_checks.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The static local is set on the first call and shared by the tests of this process. The tools are
// asked for inside the callback, so they are needed only when the generator has to run.
const fs::path& fixtures() {
  static const fs::path dir = test::cached_fixture(
      "bitlocker", {"zelto-core/tests/crypt/gen_bitlocker.py"}, [](const fs::path&, const fs::path& out) {
        for (const char* tool : {"python3", "mkfs.fat", "mcopy", "mkntfs"}) test::require_tool(tool);
        const fs::path gen = test::source_dir() / "zelto-core/tests/crypt/gen_bitlocker.py";
        test::run("python3 '" + gen.string() + "' '" + out.string() + "' 2>&1");
      });
  return dir;
}

std::string text_of(const std::string& name) { return test::read_text(fixtures() / name); }
SourcePtr image(const std::string& name) { return open_file_source((fixtures() / (name + ".img")).string()); }
SourcePtr memory(Bytes b) { return std::make_shared<MemorySource>(std::move(b)); }

UnlockSecret secret(UnlockSecret::Kind kind, std::string_view bytes) {
  return {kind, SecretBytes(bytes.begin(), bytes.end())};
}
UnlockSecret password(std::string_view p) { return secret(UnlockSecret::Kind::password, p); }
UnlockSecret recovery(std::string_view p) { return secret(UnlockSecret::Kind::recovery, p); }
UnlockSecret keyfile(ByteSpan b) { return {UnlockSecret::Kind::keyfile, secret_copy(b)}; }
UnlockSecret raw_key(ByteSpan k) { return {UnlockSecret::Kind::key, secret_copy(k)}; }


// The texts compared below are "ok", "wrong", or "bad: " and "unsupported: " followed by a
// message.
std::string outcome(const UnlockResult& r) { return test::unlock_outcome(r); }
// Large unaligned pieces, as the scan and the readers ask.
Bytes read_volume(const ByteSource& v) { return test::read_volume(v, 300001); }

// The generator's record of where it put things.
struct Layout {
  std::vector<uint64_t> metadata;
  uint64_t relocated = 0, relocated_size = 0, encrypted = 0;
};
// The record is read as words: a label with three offsets, a label with two numbers, a label with
// one. The labels are dropped unchecked, so the order of the values is what counts.
Layout layout_of(const std::string& name) {
  std::istringstream in(text_of(name + ".layout"));
  Layout l;
  std::string word;
  uint64_t a, b, c;
  in >> word >> a >> b >> c;
  l.metadata = {a, b, c};
  in >> word >> l.relocated >> l.relocated_size >> word >> l.encrypted;
  return l;
}

// The image with the protection type of its VMKs of one kind changed to one
// no unlocker opens, in all three metadata blocks.
Bytes without_protector(const std::string& name, uint16_t protection) {
  Bytes img = test::read_file(fixtures() / (name + ".img"));
  for (uint64_t off : layout_of(name).metadata) {
    // The metadata starts 64 bytes into the block with a 48-byte header whose first field is its
    // size. The entries therefore begin at 64 + 48 = 112 and take msize - 48 bytes.
    const uint32_t msize = le32(img, off + 64);
    const size_t base = static_cast<size_t>(off + 112);
    for (const FveEntry& e : parse_fve_entry(ByteSpan(img).subspan(base, msize - 48))) {
      // Entry type 2 is a VMK; its protection type is the 16-bit number at offset 26 of the data,
      // where vmk_entry puts it too.
      if (e.entry_type != 2 || le16(e.data, 26) != protection) continue;
      // e.data is a view into img, so the pointer difference is its position in the image. The
      // edit must stay in place: resizing img would leave the remaining entries pointing at freed
      // memory.
      const size_t at = static_cast<size_t>(e.data.data() - img.data()) + 26;
      // Little-endian 0x0100, the protection that BuiltMetadataOutcomes shows to end in "wrong".
      img[at] = 0x00;
      img[at + 1] = 0x01;
    }
  }
  return img;
}

// Callers check the outcome first, because std::get throws for any other alternative. The returned
// pointer shares ownership, so the volume outlives the result it came from.
std::shared_ptr<const DecryptedVolume> decrypted(const UnlockResult& r) {
  return std::dynamic_pointer_cast<const DecryptedVolume>(std::get<UnlockedVolume>(r).volume);
}

// ---- generator volumes

TEST(BitLocker, EveryMethodAndProtectorReadsAsTheSource) {
  const std::string pass = text_of("password");
  const std::string rec = text_of("recovery");
  struct Case {
    const char* volume;
    const char* label;
    // Left empty where the volume has a clear key and must open with no secret.
    std::vector<UnlockSecret> secrets;
  };
  auto bek = [](const std::string& name) { return keyfile(test::read_file(fixtures() / (name + ".bek"))); };
  std::vector<Case> cases;
  // The wrong password comes first: a failed candidate must not end the search.
  cases.push_back({"xts128", "AES-128-XTS", {password("wrong"), password(pass)}});
  // Typed with spaces instead of dashes: only the digits count.
  std::string spaced = rec;
  for (char& c : spaced)
    if (c == '-') c = ' ';
  cases.push_back({"xts128", "AES-128-XTS", {recovery(spaced)}});
  cases.push_back({"xts128", "AES-128-XTS", {recovery(rec), bek("xts128")}});
  cases.push_back({"xts256-4k", "AES-256-XTS", {password(pass)}});
  cases.push_back({"xts256-4k", "AES-256-XTS", {recovery(rec)}});
  cases.push_back({"xts128-4k", "AES-128-XTS", {}});
  // The labels are compared word for word with the description, which is in Portuguese, so a
  // change of wording there has to be made here too.
  cases.push_back({"diffuser128", "AES-128-CBC + difusor", {}});
  cases.push_back({"diffuser256", "AES-256-CBC + difusor", {bek("diffuser256")}});
  cases.push_back({"cbc128", "AES-128-CBC", {}});
  cases.push_back({"cbc256", "AES-256-CBC", {recovery(rec)}});
  // The first metadata block of this volume is unusable, so opening has to go on to the second.
  cases.push_back({"firstbroken", "AES-128-XTS", {}});
  cases.push_back({"partial", "AES-128-XTS", {password(pass)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const UnlockResult r = open_bitlocker(image(c.volume), c.secrets);
    ASSERT_EQ(outcome(r), "ok");
    const UnlockedVolume& u = std::get<UnlockedVolume>(r);
    EXPECT_EQ(u.description, std::string("BitLocker (") + c.label + ")");
    ASSERT_TRUE(u.key);
    EXPECT_EQ(hex_encode(*u.key), text_of(std::string(c.volume) + ".key"));
    const Bytes plain = test::read_file(fixtures() / (std::string(c.volume) + ".plain"));
    // Compared inside EXPECT_TRUE so that a failure does not print two whole volumes.
    EXPECT_TRUE(read_volume(*u.volume) == plain);
  }
}

// The password is hashed as UTF-16, where a character above U+FFFF takes two units: U+1F600, for
// example, becomes D83D DE00. Cutting it to one unit would derive another key.
TEST(BitLocker, APasswordOutsideTheBasicPlaneIsHashedThroughSurrogatePairs) {
  // cbc128 also has a clear key: without it only the password opens.
  const auto vol = memory(without_protector("cbc128", 0x0000));
  // Proves that the edit removed the clear key; otherwise the success below could come from it.
  EXPECT_EQ(outcome(open_bitlocker(vol, {})), "wrong");
  const UnlockResult r = open_bitlocker(vol, std::vector{password(text_of("wide-password"))});
  ASSERT_EQ(outcome(r), "ok");
  // The key the password's VMK gives (the edit touched only metadata bytes).
  EXPECT_EQ(hex_encode(*std::get<UnlockedVolume>(r).key), text_of("cbc128.key"));
}

TEST(BitLocker, RecoveryPasswordsThatBreakARuleOpenNothing) {
  // Without the password and key-file VMKs only the recovery password opens.
  Bytes img = without_protector("xts128", 0x2000);
  const auto vol = memory(img);
  const std::string rec = text_of("recovery");  // 8 groups, dashes between
  std::string digits;
  for (char c : rec)
    if (c != '-') digits.push_back(c);
  // The second text still opens because the blanks, the slash and the line feed are no digits.
  // Position 20 is the end of the third group (3 x 6 digits and 2 dashes), so the slash lands
  // beside a dash and splits no group.
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {digits, "ok"},
      {"  " + rec.substr(0, 20) + "/" + rec.substr(20) + "\n", "ok"},
      {digits.substr(1), "wrong"},                                // 47 digits
      {digits + "0", "wrong"},                                    // 49 digits
      {"720907" + digits.substr(6), "wrong"},                     // 11 x 65537: above 720895
      {digits.substr(0, 42) + "000001", "wrong"},                 // not a multiple of 11
      {"", "wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(open_bitlocker(vol, std::vector{recovery(c.text)})), c.want);
  }
}

TEST(BitLocker, RecoveryKeyBytesAreTheGroupsDividedByEleven) {
  // 011011 / 11 = 1001 = 0x03E9, for example, is stored low byte first as e903. 720885 = 11 x
  // 65535 is the largest multiple of 11 whose quotient fits 16 bits.
  const std::string text = "000011-720885-000000-011011-000022-123453-654324-000110";
  const auto key = bitlocker_recovery_key(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(key);
  // 1, 65535, 0, 1001, 2, 11223, 59484, 10 as 16-bit little-endian.
  EXPECT_EQ(hex_encode(*key), "0100ffff0000e9030200d72b5ce80a00");
}

TEST(BitLocker, TheLastRawKeyWinsAndAWrongOneReadsAsNoise) {
  const Bytes right = *hex_decode(text_of("xts128.key"));
  // XTS uses two keys, so AES-128-XTS takes 32 bytes; the wrong key has the same length so that
  // only its value is at fault.
  const Bytes wrong = test::random_bytes(32, 7);
  const Bytes plain = test::read_file(fixtures() / "xts128.plain");
  // A remembered key (last) after a typed one; the password is not needed.
  UnlockResult r = open_bitlocker(image("xts128"), std::vector{password("no"), raw_key(wrong), raw_key(right)});
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_TRUE(read_volume(*std::get<UnlockedVolume>(r).volume) == plain);
  // A raw key is not checked against the volume, so the wrong one still gives "ok" and shows
  // itself only in the data. Callers cannot take this outcome as proof of the key.
  r = open_bitlocker(image("xts128"), std::vector{raw_key(right), raw_key(wrong)});
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(hex_encode(*std::get<UnlockedVolume>(r).key), hex_encode(wrong));
  const Bytes noise = read_volume(*std::get<UnlockedVolume>(r).volume);
  EXPECT_EQ(noise.size(), plain.size());
  EXPECT_FALSE(noise == plain);
}

TEST(BitLocker, MetadataBlocksAreHiddenUpToTheOneUsed) {
  for (const char* name : {"xts128", "firstbroken"}) {
    SCOPED_TRACE(name);
    const Layout l = layout_of(name);
    const UnlockResult r = open_bitlocker(image(name), std::vector{raw_key(*hex_decode(text_of(std::string(name) + ".key")))});
    ASSERT_EQ(outcome(r), "ok");
    std::vector<uint64_t> hidden;
    // A hidden metadata block covers 65536 bytes; the length test leaves out zeroed segments of
    // other sizes.
    for (const VolumeSegment& s : decrypted(r)->layout().segments)
      if (s.zeroed && s.length == 65536) hidden.push_back(s.start);
    // xts128 opens through its first block, so one is hidden; firstbroken opens through its
    // second, so the first two are.
    std::vector<uint64_t> want(l.metadata.begin(), l.metadata.begin() + (std::string(name) == "firstbroken" ? 2 : 1));
    EXPECT_EQ(hidden, want);
    // The third block is read as stored (decrypted as noise), not as zeros.
    Bytes third(512);
    ASSERT_EQ(read_full(*std::get<UnlockedVolume>(r).volume, l.metadata[2], third), 512u);
    EXPECT_TRUE(std::any_of(third.begin(), third.end(), [](uint8_t b) { return b != 0; }));
  }
}

TEST(BitLocker, BigSectorXtsTweaksCountCryptSectors) {
  const UnlockResult r = open_bitlocker(image("xts128-4k"), {});
  ASSERT_EQ(outcome(r), "ok");
  const auto v = decrypted(r);
  EXPECT_EQ(v->layout().sector_size, 4096u);
  // The sector at 8192 is decrypted with tweak 2, as python3-cryptography
  // encrypted it.
  const Bytes key = *hex_decode(text_of("xts128-4k.key"));
  const Bytes stored = test::read_file(fixtures() / "xts128-4k.img");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // 8192 / 4096 = 2, low byte first. Counting in 512-byte sectors would give 16 and a different
  // plaintext.
  uint8_t tweak[16] = {2};
  Bytes want(4096);
  int len = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_xts(), nullptr, key.data(), tweak), 1);
  // The 4096 bytes go through in one call because XTS treats them as one data unit under one
  // tweak.
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), want.data(), &len, stored.data() + 8192, 4096), 1);
  Bytes got(4096);
  ASSERT_EQ(read_full(*v, 8192, got), 4096u);
  EXPECT_TRUE(got == want);
}

TEST(BitLocker, APartlyEncryptedVolumeReadsItsTailAsStored) {
  const Layout l = layout_of("partial");
  const UnlockResult r = open_bitlocker(image("partial"), std::vector{raw_key(*hex_decode(text_of("partial.key")))});
  ASSERT_EQ(outcome(r), "ok");
  const auto v = decrypted(r);
  EXPECT_EQ(v->layout().encrypted_end, l.encrypted);
  const Bytes stored = test::read_file(fixtures() / "partial.img");
  // The read starts exactly at the boundary, so an encrypted end taken one sector too far would
  // decrypt the first bytes of the tail and fail the comparison.
  Bytes tail(65536);
  ASSERT_EQ(read_full(*v, l.encrypted, tail), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), stored.begin() + static_cast<std::ptrdiff_t>(l.encrypted)));
}

TEST(BitLocker, EightThreadsReadWhatOneReads) {
  const UnlockResult r = open_bitlocker(image("diffuser128"), {});
  ASSERT_EQ(outcome(r), "ok");
  const SourcePtr v = std::get<UnlockedVolume>(r).volume;
  const Bytes one = read_volume(*v);
  std::vector<std::thread> threads;
  // An int per thread, not bool: std::vector<bool> packs its elements into shared bytes, and
  // threads writing neighbouring ones would race.
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Bytes got(one.size());
      // Gives 4096 for thread 0, 8192 + 17 = 8209 for thread 1 and up to 32768 + 119 = 32887 for
      // thread 7, so all but the first read across sector borders at different places.
      const size_t piece = 4096 * static_cast<size_t>(t + 1) + 17 * static_cast<size_t>(t);
      for (size_t off = 0; off < got.size(); off += piece)
        v->read_at(off, std::span<uint8_t>(got.data() + off, std::min(piece, got.size() - off)));
      same[static_cast<size_t>(t)] = got == one;
    });
  }
  // The threads hold got's model, the volume and the flags by reference, so they must end before
  // the flags are read and the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(8, 1));
}

// ---- the field's tools on the same volumes

TEST(BitLocker, DislockerWritesTheSamePlaintext) {
  test::require_tool("dislocker-file");
  const std::string pass = text_of("password");
  const std::string rec = text_of("recovery");
  const fs::path dir = fixtures();
  const struct {
    const char* volume;
    // Names one protector in the tool's own syntax: -u for the password, -p for the recovery
    // password, -f for a key file and -c for the clear key.
    std::string option;
  } cases[] = {
      {"xts128", "-u'" + pass + "'"},
      {"xts128", "-p'" + rec + "'"},
      {"xts128", "-f '" + (dir / "xts128.bek").string() + "'"},
      {"diffuser128", "-c"},
      {"diffuser256", "-f '" + (dir / "diffuser256.bek").string() + "'"},
      {"cbc128", "-c"},
      {"cbc256", "-p'" + rec + "'"},
      {"firstbroken", "-c"},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " " + c.option);
    const fs::path out = tmp / (std::string(c.volume) + ".out");
    // Cases of one volume share this name; without the removal, a run that writes nothing could be
    // compared with the output of the case before.
    fs::remove(out);
    test::run("dislocker-file -V '" + (dir / (std::string(c.volume) + ".img")).string() + "' " + c.option + " -- '" +
              out.string() + "' >/dev/null 2>&1");
    const Bytes theirs = test::read_file(out);
    // This side opens with the raw key, so each case checks the tool's use of the protector
    // against the decryption here, not the unlocking here.
    Bytes ours = read_volume(*std::get<UnlockedVolume>(
        open_bitlocker(image(c.volume), std::vector{raw_key(*hex_decode(text_of(std::string(c.volume) + ".key")))}))
                                 .volume);
    // dislocker reads every metadata block as zeros; here only those up to
    // the one used are hidden, the later ones read as stored and decrypted.
    const Layout l = layout_of(c.volume);
    for (size_t i = std::string(c.volume) == "firstbroken" ? 2 : 1; i < 3; ++i)
      std::fill_n(ours.begin() + static_cast<std::ptrdiff_t>(l.metadata[i]), 65536, 0);
    EXPECT_TRUE(theirs == ours);
  }
}

TEST(BitLocker, BdeinfoReadsTheMetadata) {
  test::require_tool("bdeinfo");
  const fs::path dir = fixtures();
  const struct {
    const char* volume;
    // Left empty where the tool gets no secret: the method stands unencrypted in the metadata and
    // can be reported without unlocking.
    std::string option;
    const char* method;
  } cases[] = {
      {"xts128", "-p '" + text_of("password") + "'", "AES-XTS 128-bit"},
      {"xts128-4k", "", "AES-XTS 128-bit"},
      {"diffuser128", "-r '" + text_of("recovery") + "'", "AES-CBC 128-bit with Diffuser"},
      {"diffuser256", "-s '" + (dir / "diffuser256.bek").string() + "'", "AES-CBC 256-bit with Diffuser"},
      {"cbc128", "", "AES-CBC 128-bit"},
      {"cbc256", "", "AES-CBC 256-bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    const std::string info =
        test::run("bdeinfo " + c.option + " '" + (dir / (std::string(c.volume) + ".img")).string() + "' 2>&1");
    // The line feed belongs to the match: "AES-CBC 128-bit" alone would also be found in "AES-CBC
    // 128-bit with Diffuser".
    EXPECT_NE(info.find(std::string(": ") + c.method + "\n"), std::string::npos) << info;
  }
}

// ---- metadata built here

Bytes entry(uint16_t type, uint16_t value, ByteSpan data) {
  Bytes e(8);
  const size_t size = 8 + data.size();
  e[0] = static_cast<uint8_t>(size);
  e[1] = static_cast<uint8_t>(size >> 8);
  e[2] = static_cast<uint8_t>(type);
  e[4] = static_cast<uint8_t>(value);
  e[6] = 1;
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// The parts are views; temporaries passed in the braces live until the call has copied them.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Overwrites bytes already there and does not grow b, so off + width must lie inside it. The value
// 0x8004 with width 2 is written as 04 80.
void put_le(Bytes& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A key entry is the 8-byte entry header, a 4-byte method and the key, 44 bytes for a 32-byte key.
// The 12 bytes before the key are the ones aes_ccm_decrypt drops from its result.
Bytes key_entry(uint32_t method, ByteSpan key) {
  Bytes d(4);
  put_le(d, 0, method, 4);
  return entry(0, 1, cat({d, key}));
}

// OpenSSL's AES-CCM (12-byte nonce, 16-byte tag) in BitLocker's layout:
// nonce, tag, ciphertext.
Bytes seal(ByteSpan key, ByteSpan plaintext, uint16_t type = 0) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ccm() : key.size() == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const Bytes nonce = test::random_bytes(12, plaintext.size() + key[0]);
  Bytes out(plaintext.size() + 16);
  int len = 0;
  // OpenSSL wants this order for CCM: the cipher first, then the nonce and tag lengths, and only
  // then the key and nonce, which depend on those lengths.
  EVP_EncryptInit_ex(ctx.get(), c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_IVLEN, 12, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, 16, nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data());
  // CCM authenticates the message length in its first block, so the total is announced with null
  // buffers before the text is passed.
  EVP_EncryptUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(plaintext.size()));
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
  Bytes tag(16);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_GET_TAG, 16, tag.data());
  return entry(type, 5, cat({nonce, tag, ByteSpan(out.data(), plaintext.size())}));
}

Bytes data_of(const Bytes& e) { return Bytes(e.begin() + 8, e.end()); }

// The keys of a built volume form a chain: kClear opens the entry holding kVmk, and kVmk opens the
// entry holding kFvek.
const Bytes kVmk = test::random_bytes(32, 101);
const Bytes kClear = test::random_bytes(32, 102);
const Bytes kFvek = test::random_bytes(32, 103);

// The subentries follow 28 bytes of fixed data, of which only the protection type at 26 is filled
// in.
Bytes vmk_entry(uint16_t protection, ByteSpan subentries) {
  Bytes d(28);
  put_le(d, 26, protection, 2);
  return entry(2, 8, cat({d, subentries}));
}

// Protection 0 stores kClear in the open beside the VMK sealed with it, which is why such a volume
// needs no secret. The parameter lets a case seal a VMK of unfit length.
Bytes clear_vmk(ByteSpan vmk_key = kVmk) {
  return vmk_entry(0, cat({key_entry(0x2000, kClear), seal(kClear, key_entry(0x2000, vmk_key))}));
}

struct Built {
  uint16_t version = 2;
  // The default method is satisfied by the 32 bytes of kFvek; 0x8005 needs more, which one of the
  // cases below uses.
  uint16_t method = 0x8004;
  uint32_t metadata_size = 0;  // 0: the entries' own
  uint64_t encrypted_size = 0;
  uint32_t relocated_sectors = 0;
  uint64_t relocated_offset = 0;
  Bytes entries;
};

Bytes block(const Built& b) {
  Bytes blk(112);
  std::copy_n("-FVE-FS-", 8, blk.begin());
  put_le(blk, 10, b.version, 2);
  put_le(blk, 16, b.encrypted_size, 8);
  put_le(blk, 28, b.relocated_sectors, 4);
  put_le(blk, 56, b.relocated_offset, 8);
  // The size counts from offset 64, hence the 48 header bytes plus the entries. As 0 selects this
  // true size, a block stating a size of 0 cannot be built here.
  put_le(blk, 64, b.metadata_size ? b.metadata_size : 48 + b.entries.size(), 4);
  put_le(blk, 100, b.method, 2);
  blk.insert(blk.end(), b.entries.begin(), b.entries.end());
  return blk;
}

Bytes default_entries() { return cat({clear_vmk(), seal(kVmk, key_entry(0x8004, kFvek), 3)}); }

constexpr uint64_t kSize = 1 << 20;
// The blocks lie 128 KiB apart, so the 64 KiB hidden for one do not reach the next.
const uint64_t kOffsets[3] = {0x20000, 0x40000, 0x60000};

// A 1 MiB volume with the three blocks at kOffsets (a block left empty is not
// written).
Bytes volume_with(const std::vector<Bytes>& blocks, const uint64_t* offsets = kOffsets) {
  Bytes v(kSize);
  std::copy_n("-FVE-FS-", 8, v.begin() + 3);
  put_le(v, 11, 512, 2);
  for (size_t i = 0; i < 3; ++i) {
    put_le(v, 176 + 8 * i, offsets[i], 8);
    // An offset beyond the volume still goes into the header, but nothing is copied for it. A
    // block that is copied must fit between its offset and the end.
    if (i < blocks.size() && offsets[i] < kSize)
      std::copy(blocks[i].begin(), blocks[i].end(), v.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
  }
  return v;
}

// The same block is written three times, so a fault in it leaves no good copy to fall back on.
Bytes volume_with(const Built& b) { return volume_with({block(b), block(b), block(b)}); }

TEST(BitLocker, BuiltMetadataOutcomes) {
  Built ok;
  ok.entries = default_entries();
  auto with = [&](auto edit) {
    Built b = ok;
    edit(b);
    return volume_with(b);
  };
  Bytes vista = volume_with(ok);
  // All three versions have to change, since a single usable block would be enough to open the
  // volume.
  for (uint64_t off : kOffsets) put_le(vista, off + 10, 1, 2);
  Bytes togo = volume_with(ok);
  // With the signature gone, only the identifier at 424 can mark the volume, and its block offsets
  // are given at 440 instead of 176.
  std::fill_n(togo.begin() + 3, 8, 'x');
  const uint8_t togo_id[16] = {0x3B, 0x4D, 0xA8, 0x92, 0x80, 0xDD, 0x0E, 0x4D,
                               0x9E, 0x4E, 0xB1, 0xE3, 0x28, 0x4E, 0xAE, 0xD8};
  std::copy_n(togo_id, 16, togo.begin() + 424);
  for (size_t i = 0; i < 3; ++i) put_le(togo, 440 + 8 * i, kOffsets[i], 8);
  const Bytes foreign = [&] {
    Bytes t = togo;
    t[424] ^= 1;
    return t;
  }();
  // kSize is the first offset past the end, and the last value wraps round as soon as a length is
  // added to it.
  const uint64_t far[3] = {kSize, kSize + 100, ~uint64_t{0}};
  // The metadata sizes each miss one limit: 47 is less than the 48-byte header, 1048577 is 1 MiB +
  // 1, and 1000000 is allowed in itself but, from the first block at 131072, would end past
  // 1048576.
  const struct {
    const char* name;
    Bytes volume;
    const char* want;
  } cases[] = {
      {"a clear key opens with no secret", volume_with(ok), "ok"},
      {"short header", Bytes(511), "bad: não é BitLocker"},
      {"no signature, no identifier", Bytes(kSize), "bad: não é BitLocker"},
      {"To Go identifier", togo, "ok"},
      {"another identifier", foreign, "bad: não é BitLocker"},
      {"version-1 blocks only", vista, "unsupported: metadados FVE ilegíveis ou do Windows Vista"},
      {"metadata size 47", with([](Built& b) { b.metadata_size = 47; }),
       "unsupported: metadados FVE ilegíveis ou do Windows Vista"},
      {"metadata size above 1 MiB", with([](Built& b) { b.metadata_size = 1048577; }),
       "unsupported: metadados FVE ilegíveis ou do Windows Vista"},
      {"metadata running past the end", with([](Built& b) { b.metadata_size = 1000000; }),
       "unsupported: metadados FVE ilegíveis ou do Windows Vista"},
      {"offsets beyond the volume", volume_with({block(ok)}, far),
       "unsupported: metadados FVE ilegíveis ou do Windows Vista"},
      {"no FVEK", with([](Built& b) { b.entries = clear_vmk(); }), "bad: sem FVEK"},
      {"FVEK sealed with another key",
       with([](Built& b) { b.entries = cat({clear_vmk(), seal(kClear, key_entry(0x8004, kFvek), 3)}); }),
       "bad: FVEK não decifra com a VMK"},
      {"the last FVEK counts",
       with([](Built& b) { b.entries = cat({b.entries, seal(kClear, key_entry(0x8004, kFvek), 3)}); }),
       "bad: FVEK não decifra com a VMK"},
      {"a VMK key under 32 bytes fails like a wrong candidate",
       with([](Built& b) {
         // The shortened key is sealed properly and decrypts, so its length of 31 is the only
         // thing wrong with it.
         b.entries = cat({clear_vmk(ByteSpan(kVmk).first(31)), seal(kVmk, key_entry(0x8004, kFvek), 3)});
       }),
       "wrong"},
      {"no VMK", with([](Built& b) { b.entries = seal(kVmk, key_entry(0x8004, kFvek), 3); }), "wrong"},
      {"a VMK of another protection", with([](Built& b) {
         // Same content as clear_vmk() apart from the protection type, so the type alone keeps it
         // from opening.
         b.entries = cat({vmk_entry(0x0100, cat({key_entry(0x2000, kClear), seal(kClear, key_entry(0x2000, kVmk))})),
                          seal(kVmk, key_entry(0x8004, kFvek), 3)});
       }),
       "wrong"},
      {"unknown method", with([](Built& b) { b.method = 0x8006; }), "unsupported: método de cifragem BitLocker 0x8006"},
      {"key material shorter than the method", with([](Built& b) { b.method = 0x8005; }),
       "bad: tamanho de chave incompatível com o método"},
      {"relocated header beyond the volume",
       with([](Built& b) {
         // 16 sectors of 512 bytes are 8192 bytes; starting 4096 before the end, they run 4096
         // bytes past it.
         b.relocated_sectors = 16;
         b.relocated_offset = kSize - 4096;
       }),
       "bad: setores de início realocados fora do volume"},
      {"relocated entry wrapping around",
       with([](Built& b) {
         // The offset is 2^64 - 101, and adding the length 8192 wraps to 8091. A check on the
         // plain sum would take that for a place inside the volume.
         Bytes d(16);
         put_le(d, 0, ~uint64_t{0} - 100, 8);
         put_le(d, 8, 8192, 8);
         b.entries = cat({b.entries, entry(15, 15, d)});
       }),
       "bad: setores de início realocados fora do volume"},
      {"an entry of size 0 ends the run before the VMK",
       with([](Built& b) { b.entries = cat({Bytes(8, 0), b.entries}); }), "bad: sem FVEK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(open_bitlocker(memory(c.volume), {})), c.want);
  }
}

TEST(BitLocker, AnUnusableFirstBlockIsHiddenWithTheOneUsed) {
  Built ok;
  ok.entries = default_entries();
  Built v1 = ok;
  v1.version = 1;
  const UnlockResult r = open_bitlocker(memory(volume_with({block(v1), block(ok), block(ok)})), {});
  ASSERT_EQ(outcome(r), "ok");
  std::vector<uint64_t> hidden;
  // No length filter is needed: these blocks relocate no sectors, so the hidden blocks are the
  // only segments.
  for (const VolumeSegment& s : decrypted(r)->layout().segments) hidden.push_back(s.start);
  EXPECT_EQ(hidden, (std::vector<uint64_t>{kOffsets[0], kOffsets[1]}));
}

TEST(BitLocker, FailingReads) {
  Built ok;
  ok.entries = default_entries();
  const Bytes img = volume_with(ok);
  // The header unreadable: the I/O error's own text.
  auto head = std::make_shared<test::FaultySource>(img);
  head->fail_range(0, 512);
  const std::string io = outcome(open_bitlocker(head, {}));
  EXPECT_EQ(io.rfind("bad: ", 0), 0u) << io;
  // A device that cannot be read must not be reported as one that holds no BitLocker volume.
  EXPECT_NE(io, "bad: não é BitLocker");
  // The first block unreadable: the second is used, both are hidden.
  auto first = std::make_shared<test::FaultySource>(img);
  // One failing byte inside the 112 bytes of headers is enough to make the block unusable.
  first->fail_range(kOffsets[0] + 100, 1);
  const UnlockResult r = open_bitlocker(first, {});
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(decrypted(r)->layout().segments.size(), 2u);
  // Reads of at most 100 bytes a call change nothing.
  auto slow = std::make_shared<test::FaultySource>(img);
  slow->cap_per_read(100);
  EXPECT_EQ(outcome(open_bitlocker(slow, {})), "ok");
}

TEST(BitLocker, FveEntryRuns) {
  const Bytes a = entry(2, 8, Bytes(30, 1));
  const Bytes b = entry(3, 5, Bytes(40, 2));
  // In both cases that stop, a whole entry follows the bad header and must not be found: a size
  // below 8 could not even step past its own header, and 200 exceeds the 56 bytes left.
  const struct {
    const char* name;
    Bytes run;
    size_t count;
  } cases[] = {
      {"empty", {}, 0},
      {"fewer than 8 bytes", Bytes(7, 9), 0},
      {"two entries and 7 bytes more", cat({a, b, Bytes(7, 0xFF)}), 2},
      {"a size below 8 stops", cat({a, Bytes{7, 0, 1, 0, 1, 0, 1, 0}, b}), 1},
      {"a size past the end stops", cat({a, Bytes{200, 0, 1, 0, 1, 0, 1, 0}, b}), 1},
      {"a bare header is an entry", Bytes{8, 0, 1, 0, 1, 0, 1, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FveEntry> got = parse_fve_entry(c.run);
    ASSERT_EQ(got.size(), c.count);
    // a[0] is 38, the low byte of its size, and marks the runs that begin with a. The bare header
    // begins with 8 and is left out, as it has other types and no data.
    if (c.count >= 1 && c.run.size() >= a.size() && c.run[0] == a[0]) {
      EXPECT_EQ(got[0].entry_type, 2);
      EXPECT_EQ(got[0].value_type, 8);
      EXPECT_EQ(got[0].data.size(), 30u);
    }
  }
}

TEST(BitLocker, AesCcmAgainstOpenSsl) {
  // The first 12 bytes stand for an entry header and a method. The total of 45 bytes is no
  // multiple of 16, so the last cipher block is a partial one.
  const Bytes payload = cat({Bytes(8, 0xEE), Bytes(4, 0x11), test::random_bytes(33, 4)});
  for (size_t klen : {16, 24, 32}) {
    SCOPED_TRACE(klen);
    const Bytes key = test::random_bytes(klen, klen);
    const Bytes blob = data_of(seal(key, payload));
    const auto got = aes_ccm_decrypt(key, blob);
    ASSERT_TRUE(got);
    EXPECT_TRUE(Bytes(got->begin(), got->end()) == Bytes(payload.begin() + 12, payload.end()));
    Bytes bad_tag = blob;
    // The nonce fills bytes 0 to 11, so byte 12 is the first of the tag.
    bad_tag[12] ^= 1;
    EXPECT_FALSE(aes_ccm_decrypt(key, bad_tag));
    Bytes bad_text = blob;
    bad_text.back() ^= 1;
    EXPECT_FALSE(aes_ccm_decrypt(key, bad_text));
  }
  const Bytes key = test::random_bytes(16, 1);
  EXPECT_FALSE(aes_ccm_decrypt(test::random_bytes(20, 1), data_of(seal(key, payload))));
  // 13 bytes of plaintext leave one byte; 12 leave none, which is no result.
  EXPECT_EQ(aes_ccm_decrypt(key, data_of(seal(key, Bytes(13, 5))))->size(), 1u);
  EXPECT_FALSE(aes_ccm_decrypt(key, data_of(seal(key, Bytes(12, 5)))));
  // After 12 bytes of nonce and 16 of tag, 35 bytes leave 7 of ciphertext, fewer than the 12 that
  // are dropped.
  EXPECT_FALSE(aes_ccm_decrypt(key, Bytes(35, 0)));
}

TEST(BitLocker, KeyFiles) {
  const Bytes key = test::random_bytes(32, 55);
  Bytes meta(24);
  // An external key has entry type 6 and value type 9, and its subentries start after 24 bytes of
  // data.
  auto ext = [&](ByteSpan subs) { return entry(6, 9, cat({meta, subs})); };
  const Bytes header(48, 0);
  const Bytes good = ext(key_entry(0x2002, key));
  const struct {
    const char* name;
    Bytes file;
    bool opens;
  } cases[] = {
      {"one external key", cat({header, good}), true},
      {"shorter than its header", Bytes(47, 0), false},
      {"a first external key without a key is passed over",
       cat({header, ext(entry(0, 2, Bytes(10, 'a'))), good}), true},
      {"a key entry of 35 bytes is too short", cat({header, ext(entry(0, 1, Bytes(27, 1)))}), false},
      {"no external key", cat({header, entry(6, 1, Bytes(40, 1))}), false},
      {"an external key of 24 data bytes", cat({header, entry(6, 9, Bytes(24, 0))}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = bitlocker_key_file_key(c.file);
    // ASSERT_EQ leaves the test on a mismatch, so the key below is read only when there is one.
    ASSERT_EQ(got.has_value(), c.opens);
    if (c.opens) EXPECT_EQ(hex_encode(*got), hex_encode(key));
  }
}

}  // namespace
}  // namespace zelto
