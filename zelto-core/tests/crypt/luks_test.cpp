// LUKS1 and LUKS2 volumes made by cryptsetup (make_luks.sh): each opens by
// passphrase, key file and master key, the key is the one cryptsetup dumps,
// and the data reads as the plaintext python3-cryptography encrypted into it
// (or as the file system cryptsetup encrypted in place). Headers edited by
// hand give the outcomes of damaged and hostile volumes.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "crypt/luks.hpp"
#include "support/tools.hpp"
#include "support/unlock_checks.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The static keeps one directory for the whole process, built on first use. Tests that need a
// changed image load it into memory and edit the copy, so the files stay the same for the other
// tests.
const fs::path& luks_fixtures() {
  static const fs::path dir = test::cached_fixture(
      "luks", {"zelto-core/tests/crypt/make_luks.sh", "zelto-core/tests/crypt/luks_payload.py"},
      [](const fs::path&, const fs::path& out) {
        // The tools are asked for inside the builder, so they are required only when it actually
        // runs.
        for (const char* tool : {"cryptsetup", "python3", "mkfs.fat", "mcopy"}) test::require_tool(tool);
        const fs::path here = test::source_dir() / "zelto-core/tests/crypt";
        test::run("sh '" + (here / "make_luks.sh").string() + "' '" + out.string() + "' '" +
                  (here / "luks_payload.py").string() + "' 2>&1");
      });
  return dir;
}

std::string luks_text_of(const std::string& name) { return test::read_text(luks_fixtures() / name); }

// The bytes are taken exactly as given, with no trimming or terminator added. This matters for key
// files, where every byte counts.
UnlockSecret luks_secret(UnlockSecret::Kind kind, std::string_view bytes) {
  return {kind, SecretBytes(bytes.begin(), bytes.end())};
}
UnlockSecret luks_password(std::string_view p) { return luks_secret(UnlockSecret::Kind::password, p); }
UnlockSecret keyfile(std::string_view p) { return luks_secret(UnlockSecret::Kind::keyfile, p); }
UnlockSecret luks_raw_key(ByteSpan k) { return {UnlockSecret::Kind::key, secret_copy(k)}; }

const std::string kPass = "correct horse battery";

// A container that remembers where it was read.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(SourcePtr inner) : inner_(std::move(inner)) {}
  uint64_t size() const override { return inner_->size(); }
  // The offset is noted before the read is passed on, so a read that fails or comes back short is
  // recorded too. The lock covers only the list, so parallel reads of the inner source do not wait
  // for each other.
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    {
      std::lock_guard lock(m_);
      offsets_.push_back(offset);
    }
    return inner_->read_at(offset, out);
  }
  // This looks at where reads began, not at how far they ran, and the range is half-open: for
  // 32768 to 2 MiB, a read starting at 32768 counts and one starting at 2 MiB does not.
  bool read_within(uint64_t start, uint64_t end) const {
    std::lock_guard lock(m_);
    for (uint64_t o : offsets_)
      if (o >= start && o < end) return true;
    return false;
  }

 private:
  SourcePtr inner_;
  // The mutex and the list are mutable because read_at is const in the ByteSource interface yet
  // has to record.
  mutable std::mutex m_;
  mutable std::vector<uint64_t> offsets_;
};

SourcePtr luks_image(const std::string& name) { return open_file_source((luks_fixtures() / name).string()); }
SourcePtr luks_memory(Bytes b) { return std::make_shared<MemorySource>(std::move(b)); }

// The outcome as one text: "ok", "wrong", "unsupported: ..." or "bad: ...".

std::string luks_outcome(const UnlockResult& r) { return test::unlock_outcome(r); }
// Large unaligned pieces, as the scan and the readers ask.
Bytes luks_read_volume(const ByteSource& v) { return test::read_volume(v, 300000); }

// The name is the stem of three files, .img, .key (hex) and .plain, and the description must equal
// the text open_luks reports, character for character.
struct Volume {
  const char* name;
  const char* description;
};
const Volume kVolumes[] = {
    {"l1-sha1-xts256", "LUKS1 (aes-xts-plain64)"},     {"l1-sha256-xts512", "LUKS1 (aes-xts-plain64)"},
    {"l1-sha512-essiv", "LUKS1 (aes-cbc-essiv:sha256)"}, {"l1-rmd160-cbcplain", "LUKS1 (aes-cbc-plain)"},
    {"l2-pbkdf2-512", "LUKS2 (aes-xts-plain64)"},       {"l2-argon2i-4096", "LUKS2 (aes-xts-plain64)"},
    {"l2-essiv-512", "LUKS2 (aes-cbc-essiv:sha256)"},   {"l2-argon2id-4096", "LUKS2 (aes-xts-plain64)"},
};

// Each volume is opened in two or three independent ways, and every way must end in the same
// master key and the same plaintext.
TEST(Luks, OpensByPasswordKeyFileAndMasterKeyAndReadsThePlaintext) {
  for (const Volume& vol : kVolumes) {
    SCOPED_TRACE(vol.name);
    const std::string name = vol.name;
    const Bytes want_key = *hex_decode(luks_text_of(name + ".key"));
    const Bytes plain = test::read_file(luks_fixtures() / (name + ".plain"));
    std::vector<std::vector<UnlockSecret>> ways;
    // A wrong passphrase first: the right one later in the list still opens.
    ways.push_back({luks_password("wrong"), luks_password(kPass)});
    // Searching from position 0 backwards can match only at the start, so this is a prefix test.
    // It selects the LUKS1 volumes, and one LUKS2 volume is added by name.
    if (name.rfind("l1-", 0) == 0 || name == "l2-argon2id-4096") ways.push_back({keyfile(luks_text_of("keyfile"))});
    ways.push_back({luks_raw_key(want_key)});
    for (const auto& secrets : ways) {
      const UnlockResult r = open_luks(luks_image(name + ".img"), secrets);
      // This has to be fatal: std::get on a result that holds no volume would throw. The check on
      // u.key below is fatal for a similar reason, as the key is dereferenced next.
      ASSERT_EQ(luks_outcome(r), "ok");
      const UnlockedVolume& u = std::get<UnlockedVolume>(r);
      EXPECT_EQ(u.description, vol.description);
      ASSERT_TRUE(u.key);
      EXPECT_EQ(hex_encode(*u.key), hex_encode(want_key));
      EXPECT_EQ(luks_read_volume(*u.volume), plain);
    }
  }
}

TEST(Luks, AMasterKeyOpensWithoutTouchingAKeyslot) {
  for (const char* name : {"l1-sha256-xts512", "l2-argon2id-4096"}) {
    SCOPED_TRACE(name);
    auto rec = std::make_shared<RecordingSource>(luks_image(std::string(name) + ".img"));
    const Bytes key = *hex_decode(luks_text_of(std::string(name) + ".key"));
    // A key of another length first: passed over silently.
    const UnlockResult r = open_luks(rec, std::vector{luks_raw_key(Bytes(16, 1)), luks_raw_key(key)});
    ASSERT_EQ(luks_outcome(r), "ok");
    // The keyslot areas lie between the headers and the data at 2 MiB.
    EXPECT_FALSE(rec->read_within(32768, 2 << 20));
  }
}

TEST(Luks, Luks2KeyslotsAreTriedInTheOrderOfTheirNames) {
  const std::string img = "l2-argon2id-4096.img";
  // The offsets come from cryptsetup's own dump rather than from our parser, so a misread header
  // cannot agree with itself here.
  const json meta = json::parse(test::run("cryptsetup luksDump --dump-json-metadata '" +
                                          (luks_fixtures() / img).string() + "'"));
  // LUKS2 writes 64-bit numbers in its JSON as decimal strings, hence the string conversion.
  auto area = [&](const char* slot) { return std::stoull(meta["keyslots"][slot]["area"]["offset"].get<std::string>()); };
  // pass2 opens slot 2, pass3 slot 10; "10" comes before "2".
  auto rec = std::make_shared<RecordingSource>(luks_image(img));
  // The keyslots are the outer loop and the secrets the inner one. The passphrase of slot 2 is
  // listed first, yet slot 10 opens. If each secret were taken through all slots in turn, the
  // first would have gone on to slot 2 and read its area.
  ASSERT_EQ(luks_outcome(open_luks(rec, std::vector{luks_password("second passphrase"), luks_password("third one")})), "ok");
  // The one-byte range asks whether some read began exactly at the start of the keyslot's area.
  EXPECT_TRUE(rec->read_within(area("10"), area("10") + 1));
  EXPECT_FALSE(rec->read_within(area("2"), area("2") + 1));
  // Each of the four keyslots opens by itself.
  for (const char* p : {"correct horse battery", "second passphrase", "third one"})
    EXPECT_EQ(luks_outcome(open_luks(luks_image(img), std::vector{luks_password(p)})), "ok") << p;
  EXPECT_EQ(luks_outcome(open_luks(luks_image(img), std::vector{keyfile(luks_text_of("keyfile"))})), "ok");
}

TEST(Luks, AFileSystemEncryptedInPlaceReadsAsTheOriginal) {
  const UnlockResult r = open_luks(luks_image("fat-reenc.img"), std::vector{luks_password(kPass)});
  ASSERT_EQ(luks_outcome(r), "ok");
  const UnlockedVolume& u = std::get<UnlockedVolume>(r);
  EXPECT_EQ(hex_encode(*u.key), hex_encode(*hex_decode(luks_text_of("fat-reenc.key"))));
  const Bytes orig = test::read_file(luks_fixtures() / "fat.orig");
  // The decrypted volume may be longer than the original file system, so only the original's
  // length is compared. The check is fatal because a shorter volume could not fill the buffer
  // below.
  ASSERT_GE(u.volume->size(), orig.size());
  Bytes got(orig.size());
  ASSERT_EQ(read_full(*u.volume, 0, got), orig.size());
  EXPECT_TRUE(got == orig);
}

TEST(Luks, SecretsThatCannotOpen) {
  const std::string img = "l2-pbkdf2-512.img";
  EXPECT_EQ(luks_outcome(open_luks(luks_image(img), {})), "wrong");
  // The bytes are those of the right passphrase, but the kind decides what a secret is tried as. A
  // recovery secret is not tried as a passphrase in either LUKS version, and the outcome is a
  // plain "wrong".
  EXPECT_EQ(luks_outcome(open_luks(luks_image(img), std::vector{luks_secret(UnlockSecret::Kind::recovery, kPass)})), "wrong");
  EXPECT_EQ(luks_outcome(open_luks(luks_image("l1-sha1-xts256.img"), std::vector{luks_secret(UnlockSecret::Kind::recovery, kPass)})),
            "wrong");
  EXPECT_EQ(luks_outcome(open_luks(luks_image("l1-sha1-xts256.img"), std::vector{luks_raw_key(Bytes(32, 0))})), "wrong");
}

// ---- damaged and hostile headers

Bytes fixture_bytes(const std::string& name) { return test::read_file(luks_fixtures() / name); }

// The JSON area follows the 4096-byte binary header and is padded with NULs up to 16384. strnlen
// ends the text at the first NUL and stays within the area if there is none. The image must hold
// at least 16384 bytes.
json metadata(const Bytes& img) {
  const auto* p = reinterpret_cast<const char*>(img.data() + 4096);
  return json::parse(std::string(p, strnlen(p, 16384 - 4096)));
}

// The image with its JSON replaced (the checksum is not checked).
Bytes with_metadata(Bytes img, const std::string& text) {
  // The whole area is cleared first; otherwise the tail of a longer old text would follow a
  // shorter new one. The new text must fit in 12288 bytes, or the copy would run on past the area.
  // The image is taken by value, so the caller's stays unchanged.
  std::fill(img.begin() + 4096, img.begin() + 16384, 0);
  std::copy(text.begin(), text.end(), img.begin() + 4096);
  return img;
}

// LUKS headers store integers with the high byte first. For example, put_be(b, 6, 3, 2) writes 0
// to b[6] and 3 to b[7]. The width is at most 8, which keeps the shift below 64.
void put_be(Bytes& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

TEST(Luks, TruncatedAndForeignHeaders) {
  const Bytes l1 = fixture_bytes("l1-sha1-xts256.img");
  const Bytes l2 = fixture_bytes("l2-pbkdf2-512.img");
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  Bytes v3 = l2;
  // The version is a two-byte field at offset 6, right after the six-byte magic. The magic stays
  // intact here, so the volume is still recognised as LUKS and only its version is refused.
  put_be(v3, 6, 3, 2);
  Bytes magic = l2;
  magic[4] = 0;
  struct Case {
    const char* what;
    Bytes img;
    std::string want;
  };
  // The lengths sit just below what each step needs: 7 bytes cannot hold magic and version, 591 is
  // one short of the LUKS1 header and 4095 one short of the LUKS2 binary header. A cut at 4200
  // leaves 104 bytes of JSON, which cannot parse.
  const Case cases[] = {
      {"empty", {}, "bad: não é LUKS"},
      {"7 bytes", cut(l1, 7), "bad: não é LUKS"},
      {"magic", magic, "bad: não é LUKS"},
      {"version 3", v3, "unsupported: LUKS versão 3"},
      {"LUKS1 591", cut(l1, 591), "bad: cabeçalho LUKS1 truncado"},
      {"LUKS2 4095", cut(l2, 4095), "bad: cabeçalho LUKS2 truncado"},
      {"LUKS2 JSON cut", cut(l2, 4200), "bad: JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = luks_outcome(open_luks(luks_memory(c.img), std::vector{luks_password(kPass)}));
    // Only the start is compared, because the JSON parser's own message follows the prefix in the
    // last case.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

TEST(Luks, Luks1HeaderEdits) {
  const Bytes l1 = fixture_bytes("l1-sha256-xts512.img");
  const Bytes key = *hex_decode(luks_text_of("l1-sha256-xts512.key"));
  // Every edit starts from a fresh copy of the fixture, so no change carries over to the next
  // check.
  auto edited = [&](const std::function<void(Bytes&)>& f) {
    Bytes b = l1;
    f(b);
    return luks_memory(std::move(b));
  };
  // LUKS1 keeps its names in 32-byte fields padded with NULs. Clearing the field first stops the
  // end of a longer old name from surviving behind a shorter new one. Offset 8 is the cipher name
  // and 72 the hash.
  auto set_text = [](Bytes& b, size_t off, const std::string& t) {
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(off), b.begin() + static_cast<std::ptrdiff_t>(off + 32), 0);
    std::copy(t.begin(), t.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
  };
  // The passphrase is wrong on purpose: an unsupported cipher must be reported as such, and not
  // hidden behind "wrong".
  EXPECT_EQ(luks_outcome(open_luks(edited([&](Bytes& b) { set_text(b, 8, "twofish"); }), std::vector{luks_password("nope")})),
            "unsupported: cifra twofish (apenas AES)");
  EXPECT_EQ(luks_outcome(open_luks(edited([&](Bytes& b) { set_text(b, 72, "whirlpool"); }), std::vector{luks_password(kPass)})),
            "unsupported: hash whirlpool");
  // Offset 108 holds the master key length in bytes; zero and an oversized value are both refused
  // before a key is tried.
  EXPECT_EQ(luks_outcome(open_luks(edited([&](Bytes& b) { put_be(b, 108, 0, 4); }), std::vector{luks_password(kPass)})),
            "bad: tamanho de chave inválido");
  EXPECT_EQ(luks_outcome(open_luks(edited([&](Bytes& b) { put_be(b, 108, 129, 4); }), std::vector{luks_password(kPass)})),
            "bad: tamanho de chave inválido");
  // Slot 0 inactive, slot 1 with 0 stripes, slot 2 with 100001: never read.
  auto rec = std::make_shared<RecordingSource>(edited([&](Bytes& b) {
    // Keyslot s starts at 208 + 48 * s, and its stripe count lies 44 bytes in: 300 for slot 1 and
    // 348 for slot 2. 0x0000DEAD is the LUKS1 mark of an inactive slot. Slots with unusable stripe
    // counts are skipped, so the outcome is "wrong" and not an error.
    put_be(b, 208, 0x0000DEAD, 4);
    put_be(b, 208 + 48 + 44, 0, 4);
    put_be(b, 208 + 96 + 44, 100001, 4);
  }));
  EXPECT_EQ(luks_outcome(open_luks(rec, std::vector{luks_password(kPass), keyfile(luks_text_of("keyfile"))})), "wrong");
  // The LUKS1 header ends at byte 592, so no read may begin between there and 2 MiB: the slots are
  // ruled out from the header alone.
  EXPECT_FALSE(rec->read_within(592, 2 << 20));
  // Iteration counts of 2^32 - 1 are refused at once, not run for an hour.
  const auto start = std::chrono::steady_clock::now();
  // Offset 164 is the iteration count of the master key digest. The next check sets the count of
  // all eight keyslots instead, 4 bytes into each, so both places where PBKDF2 runs are covered.
  EXPECT_EQ(luks_outcome(open_luks(edited([&](Bytes& b) { put_be(b, 164, 0xffffffff, 4); }), std::vector{luks_password(kPass)})),
            "unsupported: iterações PBKDF2 4294967295 acima do limite de 50000000");
  EXPECT_EQ(luks_outcome(open_luks(edited([&](Bytes& b) {
                                for (int s = 0; s < 8; ++s) put_be(b, 208 + 48 * s + 4, 0xffffffff, 4);
                              }),
                              std::vector{luks_password(kPass)})),
            "unsupported: iterações PBKDF2 4294967295 acima do limite de 50000000");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // A payload offset past the end: an empty volume.
  const UnlockResult r = open_luks(edited([&](Bytes& b) { put_be(b, 104, 0x10000000, 4); }), std::vector{luks_raw_key(key)});
  // The payload offset counts 512-byte sectors, so 0x10000000 means 128 GiB, far past the image.
  // The master key is verified from the header, so the volume still opens, and its size must come
  // out as zero rather than wrap below it.
  ASSERT_EQ(luks_outcome(r), "ok");
  EXPECT_EQ(std::get<UnlockedVolume>(r).volume->size(), 0u);
}

TEST(Luks, Luks2HeaderSizes) {
  const Bytes l2 = fixture_bytes("l2-pbkdf2-512.img");
  // These are the two ends of the accepted range and their neighbours just outside. With 4194304
  // the declared header also spans the binary data after the first 16384 bytes, so parsing has to
  // stop where the JSON text ends.
  for (uint64_t size : {16383ull, 16384ull, 4194304ull, 4194305ull}) {
    SCOPED_TRACE(size);
    Bytes b = l2;
    put_be(b, 8, size, 8);
    const bool ok = size == 16384 || size == 4194304;
    EXPECT_EQ(luks_outcome(open_luks(luks_memory(b), std::vector{luks_password(kPass)})),
              ok ? "ok" : "bad: tamanho de cabeçalho LUKS2 inválido");
  }
}

TEST(Luks, Luks2MetadataEdits) {
  const Bytes l2 = fixture_bytes("l2-pbkdf2-512.img");
  const Bytes a2 = fixture_bytes("l2-argon2i-4096.img");
  const json base = metadata(l2);
  const json abase = metadata(a2);
  // The argon flag chooses the fixture, since only that one has Argon2 parameters to edit. The
  // edit works on parsed JSON, and the expected outcome is compared in full.
  struct Case {
    const char* what;
    bool argon;
    std::function<void(json&)> edit;
    std::vector<UnlockSecret> secrets;
    std::string want;
  };
  auto right = std::vector{luks_password(kPass)};
  auto wrong = std::vector{luks_password("nope")};
  // The outcomes follow a pattern. A missing section or segment offset is "bad", and a value
  // beyond a limit or an unknown algorithm is "unsupported". A keyslot or digest that merely
  // cannot be used is "wrong". An unknown KDF is reported only if a passphrase was offered, as the
  // two scrypt cases show.
  const Case cases[] = {
      {"numbers as strings and numbers", false,
       [](json& j) {
         // Numbers are accepted as strings, even with a leading plus sign, and as JSON numbers.
         // Each field here is given in an unusual form, and the volume must still open.
         j["segments"]["0"]["offset"] = "+2097152";
         j["keyslots"]["0"]["key_size"] = "64";
         j["keyslots"]["0"]["area"]["offset"] = 32768;
         j["keyslots"]["0"]["kdf"]["iterations"] = "1000";
       },
       right, "ok"},
      {"unknown kdf, wrong password", false, [](json& j) { j["keyslots"]["0"]["kdf"]["type"] = "scrypt"; }, wrong,
       "unsupported: KDF scrypt"},
      {"unknown kdf, no passphrase", false, [](json& j) { j["keyslots"]["0"]["kdf"]["type"] = "scrypt"; }, {},
       "wrong"},
      {"argon2 cpus 0", true, [](json& j) { j["keyslots"]["0"]["kdf"]["cpus"] = 0; }, right,
       "unsupported: parâmetros Argon2: not enough threads"},
      {"argon2 memory 4 GiB + 1", true, [](json& j) { j["keyslots"]["0"]["kdf"]["memory"] = 4194305; }, right,
       "unsupported: memória Argon2 de 4194305 KiB acima do limite de 4194304 KiB"},
      {"argon2 passes 2^32-1", true, [](json& j) { j["keyslots"]["0"]["kdf"]["time"] = 4294967295u; }, right,
       "unsupported: custo Argon2 de 4294967295 passagens sobre 32 KiB acima do limite"},
      {"pbkdf2 iterations 2^32-1", false, [](json& j) { j["keyslots"]["0"]["kdf"]["iterations"] = 4294967295u; },
       right, "unsupported: iterações PBKDF2 4294967295 acima do limite de 50000000"},
      {"twofish segment and area", false,
       [](json& j) {
         // Both the data and the keyslot area name the cipher. Even with a wrong passphrase the
         // cipher is what gets reported.
         j["segments"]["0"]["encryption"] = "twofish-xts-plain64";
         j["keyslots"]["0"]["area"]["encryption"] = "twofish-xts-plain64";
       },
       wrong, "unsupported: cifra twofish (apenas AES)"},
      {"huge key_size", false, [](json& j) { j["keyslots"]["0"]["key_size"] = 1ull << 40; }, right,
       "unsupported: chave de 1099511627776 bytes acima do limite de 512"},
      {"huge stripes", false, [](json& j) { j["keyslots"]["0"]["af"]["stripes"] = 4294967296ull; }, right,
       "unsupported: 4294967296 faixas acima do limite de 100000"},
      {"area beyond the volume", false,
       [](json& j) {
         // Each value is 616 below 2^64, so a 64-bit sum of offset and size would wrap to
         // 18446744073709550384. The bounds check must hold without relying on that sum.
         j["keyslots"]["0"]["area"]["offset"] = "18446744073709551000";
         j["keyslots"]["0"]["area"]["size"] = "18446744073709551000";
       },
       right, "wrong"},
      {"area too small", false, [](json& j) { j["keyslots"]["0"]["area"]["size"] = "1000"; }, right, "wrong"},
      {"invalid base64 digest", false, [](json& j) { j["digests"]["0"]["digest"] = "!!!!"; }, right, "wrong"},
      {"invalid base64 salt", false, [](json& j) { j["keyslots"]["0"]["kdf"]["salt"] = "a*b"; }, right, "wrong"},
      {"no segments", false, [](json& j) { j.erase("segments"); }, right, "bad: sem segments"},
      {"no digests", false, [](json& j) { j.erase("digests"); }, right, "bad: sem digests"},
      {"no keyslots", false, [](json& j) { j.erase("keyslots"); }, right, "bad: sem keyslots"},
      {"no crypt segment", false, [](json& j) { j["segments"]["0"]["type"] = "linear"; }, right,
       "unsupported: sem segmento cifrado"},
      {"no offset", false, [](json& j) { j["segments"]["0"].erase("offset"); }, right, "bad: offset do segmento"},
      {"offset of the wrong type", false, [](json& j) { j["segments"]["0"]["offset"] = -5; }, right,
       "bad: offset do segmento"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy is edited, so the base metadata stays as cryptsetup wrote it for the cases that
    // follow.
    json j = c.argon ? abase : base;
    c.edit(j);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(luks_outcome(open_luks(luks_memory(with_metadata(c.argon ? a2 : l2, j.dump())), c.secrets)), c.want);
    // The time limit shows that the extreme counts are refused before work starts and are not
    // discovered by running them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// A header with more keyslots than the format holds is no real volume:
// refused before a single key is derived, whatever secrets are offered.
TEST(Luks, MoreKeyslotsThanTheFormatHoldsAreRefusedWithoutDeriving) {
  Bytes img = fixture_bytes("l2-pbkdf2-512.img");
  json j = metadata(img);
  json slot = j["keyslots"]["0"];
  // This is exactly the PBKDF2 limit, so each slot would pass by itself and only their number can
  // cause the refusal.
  slot["kdf"]["iterations"] = 50000000;
  for (int i = 0; i < 1000; ++i) j["keyslots"][std::to_string(i)] = slot;
  const std::string text = j.dump();
  // A thousand slots do not fit in the usual 12288 bytes, so the header is declared as 1 MiB and
  // the JSON area grows with it. Clearing it wipes the keyslot material as well, which this test
  // never needs.
  const uint64_t header = 1 << 20;
  ASSERT_LT(text.size() + 4096, header);
  put_be(img, 8, header, 8);
  std::fill(img.begin() + 4096, img.begin() + header, 0);
  std::copy(text.begin(), text.end(), img.begin() + 4096);
  const Bytes key = *hex_decode(luks_text_of("l2-pbkdf2-512.key"));
  const uint64_t before = key_derivations_started();
  // The correct master key is offered along with the passphrase because checking it against the
  // digest would be a derivation too.
  EXPECT_EQ(luks_outcome(open_luks(luks_memory(img), std::vector{luks_password(kPass), luks_raw_key(key)})),
            "bad: 1000 keyslots acima do limite de 32");
  // The derivation counter is the proof; a clock says nothing on a busy machine.
  EXPECT_EQ(key_derivations_started(), before);
}

// Every keyslot and digest of every secret draws on one budget per volume:
// once it is spent nothing more is derived, and the volume says why.
TEST(Luks, TheDerivationBudgetEndsTheTriesOfOneVolume) {
  const Bytes l2 = fixture_bytes("l2-pbkdf2-512.img");
  json j = metadata(l2);
  // Slot 0 and its 31 copies make 32, the largest number accepted. They share salt and area, so a
  // wrong password fails in each of them at the same cost.
  for (int i = 1; i < 32; ++i) j["keyslots"][std::to_string(i)] = j["keyslots"]["0"];
  const Bytes img = with_metadata(l2, j.dump());
  // With 5500, five derivations spend 5000 and a sixth would need 6000, so the tries stop in the
  // middle of the third keyslot. With 1000000, all 32 slots are tried at two derivations each, 64
  // in total, and the outcome is an honest "wrong".
  struct Case {
    uint64_t budget;
    std::vector<UnlockSecret> secrets;
    uint64_t derivations;
    std::string want;
  } cases[] = {
      // A wrong password costs two derivations per keyslot (its key, then the
      // digest of what that key decrypts): five of 1000 iterations fit.
      {5500, {luks_password("nope")}, 5, "unsupported: " + derivation_budget_spent()},
      // The right password opens at the first keyslot: its derivation and the digest's.
      {5500, {luks_password(kPass)}, 2, "ok"},
      {1000000, {luks_password("nope")}, 64, "wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    // Each case gets a new budget, as a spent one would starve the next. The caps hold only a
    // pointer to it, so it has to outlive the open_luks call.
    DerivationBudget budget({}, c.budget);
    DerivationCaps caps;
    caps.budget = &budget;
    const uint64_t before = key_derivations_started();
    EXPECT_EQ(luks_outcome(open_luks(luks_memory(img), c.secrets, caps)), c.want);
    // The counter keeps running across tests, so only the difference from the value taken just
    // before is meaningful.
    EXPECT_EQ(key_derivations_started() - before, c.derivations);
  }
}

TEST(Luks, Luks2SegmentSizeAndJsonText) {
  const Bytes l2 = fixture_bytes("l2-pbkdf2-512.img");
  const Bytes key = *hex_decode(luks_text_of("l2-pbkdf2-512.key"));
  json j = metadata(l2);
  // A failed open is returned as the largest 64-bit value, which matches none of the expected
  // sizes, so it cannot pass for an empty volume. The master key is used so that the size of the
  // segment is the only thing that varies.
  auto size_of = [&](const std::string& text) {
    const UnlockResult r = open_luks(luks_memory(with_metadata(l2, text)), std::vector{luks_raw_key(key)});
    return std::holds_alternative<UnlockedVolume>(r) ? std::get<UnlockedVolume>(r).volume->size() : ~0ull;
  };
  // 1000 bytes hold one whole 512-byte sector; the other 488 are dropped.
  j["segments"]["0"]["size"] = "1000";  // rounded down to whole sectors
  EXPECT_EQ(size_of(j.dump()), 512u);
  j["segments"]["0"]["size"] = 1000;  // a number counts as dynamic
  EXPECT_EQ(size_of(j.dump()), 1u << 20);
  // Text that is not a number still opens the volume, but leaves it empty.
  j["segments"]["0"]["size"] = "lots";
  EXPECT_EQ(size_of(j.dump()), 0u);
  // Text padded with blanks and NULs parses; deep nesting is refused.
  EXPECT_EQ(size_of("  " + metadata(l2).dump() + "  \n"), 1u << 20);
  // The brackets balance, so this is valid JSON and only its depth of 2000 arrays can be the
  // reason for refusal. At about 4000 bytes it fits easily in the JSON area.
  const std::string deep = "{\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  EXPECT_EQ(luks_outcome(open_luks(luks_memory(with_metadata(l2, deep)), std::vector{luks_raw_key(key)})).substr(0, 10), "bad: JSON:");
}

}  // namespace
}  // namespace zelto
