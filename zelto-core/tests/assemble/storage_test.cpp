// Storage assembly over real stacks: md members written by the generator and
// confirmed by mdadm, LVM2 groups written by lvm2, LUKS volumes written by
// cryptsetup; placement, passes, secrets and the unlock outcomes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "assemble/unlock.hpp"
#include "support/faulty_source.hpp"
#include "support/lvm_builder.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::MiB;
constexpr uint64_t GiB = 1ull << 30;

fs::path storage_tests_dir() { return test::source_dir() / "zelto-core/tests"; }
SourcePtr mem(Bytes b) { return std::make_shared<MemorySource>(std::move(b)); }
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// A disk of any size that reads as zeros, without holding them.
class ZeroSource final : public ByteSource {
 public:
  explicit ZeroSource(uint64_t size) : size_(size) {}
  uint64_t size() const override { return size_; }
  size_t read_at(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    std::memset(out.data(), 0, n);
    return n;
  }

 private:
  uint64_t size_;
};

// One md member of `data` (format 1.2 unless said), checked by mdadm.
void md_member(const fs::path& data, const fs::path& out, int level, int disks, int role, const std::string& uuid,
               const std::string& name, const std::string& version = "1.2") {
  test::run("python3 " + test::shell_quoted(storage_tests_dir() / "raid/md_superblock.py") + " " + test::shell_quoted(data) + " " + test::shell_quoted(out) +
            " --version " + version + " --level " + std::to_string(level) + " --raid-disks " +
            std::to_string(disks) + " --role " + std::to_string(role) + " --events 3 --uuid " + uuid +
            " --name " + name);
  const std::string exam = test::run("mdadm --examine " + test::shell_quoted(out) + " 2>&1");
  EXPECT_NE(exam.find("correct"), std::string::npos) << exam;
}

Assembly with_members(std::vector<std::string> members) {
  Assembly a;
  a.members = std::move(members);
  return a;
}

const MountedVolume* placed(const Assembled& a, const std::string& name) {
  const auto* overlay = dynamic_cast<const OverlaySource*>(a.source.get());
  if (!overlay) return nullptr;
  for (const MountedVolume& v : overlay->items())
    if (v.name == name) return &v;
  return nullptr;
}

bool has_message(const Assembled& a, const std::string& m) {
  return std::count(a.messages.begin(), a.messages.end(), m) == 1;
}

TEST(Assemble, NothingAskedOnAPlainDiskIsTheDiskItself) {
  const SourcePtr disk = mem(test::random_bytes(4 * MiB, 3));
  const Assembled a = assemble_storage(disk, Assembly{});
  EXPECT_EQ(a.source, disk);
  EXPECT_TRUE(a.parts.empty() && a.covered.empty() && a.keys.empty() && a.opened.empty() && a.locked.empty() &&
              a.messages.empty());
  EXPECT_FALSE(a.raid_member);
}

// Volumes go behind the base's end on whole MiB with at least 1 MiB free
// before each: an 8 GiB disk gets its first at 8 GiB + 1 MiB, and a volume of
// 100 MiB there moves the next to 8 GiB + 102 MiB.
TEST(Assemble, PlacementBehindTheEndOnMiBBoundaries) {
  test::require_tool("mdadm");
  test::TempDir dir;
  // 100 MiB, sparse but for a marker the test reads back through the space.
  const Bytes marker = test::random_bytes(4096, 5);
  test::write_file(dir / "data", marker);
  test::run("truncate -s 100M " + test::shell_quoted(dir / "data"));
  md_member(dir / "data", dir / "a", 1, 1, 0, "0123456789abcdef0123456789abcdef", "host:a");
  md_member(dir / "data", dir / "b", 1, 1, 0, "fedcba9876543210fedcba9876543210", "host:b");
  struct Case {
    uint64_t base;
    uint64_t first;
  };
  const Case cases[] = {
      {8 * GiB, 8 * GiB + MiB},
      {8 * GiB + 1, 8 * GiB + 2 * MiB},
      {8 * GiB - 1, 8 * GiB + MiB},
      {0, MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const Assembled a =
        assemble_storage(std::make_shared<ZeroSource>(c.base), with_members({(dir / "a").string(), (dir / "b").string()}));
    const MountedVolume* first = placed(a, "RAID 1 host:a");
    const MountedVolume* second = placed(a, "RAID 1 host:b");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->start, c.first);
    EXPECT_EQ(first->size, 100 * MiB);
    EXPECT_EQ(second->start, c.first + 101 * MiB);
    EXPECT_EQ(a.source->size(), second->start + 100 * MiB);
    // Random bytes hold no table: each array is one entry of unknown type,
    // named after it.
    ASSERT_EQ(a.parts.size(), 2u);
    EXPECT_EQ(a.parts[0].start, c.first);
    EXPECT_EQ(a.parts[0].fs, FsKind::Unknown);
    EXPECT_EQ(a.parts[0].label, "RAID 1 host:a");
    EXPECT_EQ(a.parts[0].table_type, "RAID 1 host:a");
    EXPECT_EQ(read_range(*a.source, c.first, marker.size()), marker);
    EXPECT_TRUE(has_message(a, "RAID 1 host:a montado."));
    EXPECT_TRUE(a.covered.empty());  // members on member disks lie outside the combined space
  }
}

// Placement counts in checked arithmetic: a source whose size leaves no room
// behind its end assembles to itself, and fails with a clear text only when
// a volume would have to go there.
TEST(Assemble, NoRoomBehindTheEndIsAnErrorNotAWrap) {
  test::require_tool("mdadm");
  test::TempDir dir;
  test::write_file(dir / "data", test::random_bytes(64 << 10, 6));
  md_member(dir / "data", dir / "m", 1, 1, 0, "0123456789abcdef0123456789abcdef", "host:a");
  const std::string error = "o espaço combinado dos volumes montados passa do maior endereço possível";
  for (const uint64_t size : {UINT64_MAX, UINT64_MAX - MiB - 5, UINT64_MAX - 3 * MiB}) {
    SCOPED_TRACE(size);
    const SourcePtr huge = std::make_shared<ZeroSource>(size);
    EXPECT_EQ(assemble_storage(huge, Assembly{}).source, huge);
    EXPECT_EQ(test::error_of([&] { assemble_storage(huge, with_members({(dir / "m").string()})); }), error);
  }
}

// md inside md inside md ...: each pass takes one level apart, and four
// passes are all there are.
TEST(Assemble, NestedStacksStopAfterFourPasses) {
  test::require_tool("mdadm");
  test::TempDir dir;
  test::write_file(dir / "l6", test::random_bytes(64 << 10, 9));
  // l5 wraps l6 and so on outward: level 1 is the outermost array.
  for (int level = 5; level >= 1; --level) {
    const std::string uuid = std::string(31, '0') + std::to_string(level);
    md_member(dir / ("l" + std::to_string(level + 1)), dir / ("l" + std::to_string(level)), 1, 1, 0, uuid,
              "n" + std::to_string(level));
  }
  const Assembled a = assemble_storage(mem(Bytes(MiB, 0)), with_members({(dir / "l1").string()}));
  for (int level = 1; level <= 4; ++level) {
    EXPECT_TRUE(has_message(a, "RAID 1 n" + std::to_string(level) + " montado.")) << level;
  }
  EXPECT_EQ(std::count_if(a.messages.begin(), a.messages.end(), [](const std::string& m) { return m.find("n5") != std::string::npos; }),
            0);
  // Arrays 1 to 3 were found as raid-typed ranges of the combined space.
  ASSERT_EQ(a.covered.size(), 3u);
  EXPECT_EQ(a.covered[0], placed(a, "RAID 1 n1")->start);
}

// Two partitions of the base typed raid carry one RAID 1: one array, both
// starts covered, built once. A member whose superblock sits at the end (1.0)
// is found on a member disk, not in a base partition that does not look raid.
TEST(Assemble, MdMembersInPartitionsAndOnMemberDisks) {
  for (const char* t : {"mdadm", "sgdisk"}) test::require_tool(t);
  test::TempDir dir;
  const Bytes data = test::random_bytes(3 * MiB, 21);
  test::write_file(dir / "data", data);
  md_member(dir / "data", dir / "m0", 1, 2, 0, "11111111111111111111111111111111", "host:espelho");
  md_member(dir / "data", dir / "m1", 1, 2, 1, "11111111111111111111111111111111", "host:espelho");
  md_member(dir / "data", dir / "end", 1, 1, 0, "22222222222222222222222222222222", "host:fim", "1.0");
  const fs::path disk = dir / "disk";
  test::run("truncate -s 20M " + test::shell_quoted(disk) + " && sgdisk -o -n 1:2048:+5M -t 1:fd00 -n 2:0:+5M -t 2:fd00 -n 3:0:+4M " +
            "-t 3:fd00 " + test::shell_quoted(disk) + " >/dev/null");
  const auto start_of = [&](int n) {
    return std::stoull(test::run("sgdisk -i " + std::to_string(n) + " " + test::shell_quoted(disk) + " | awk '/^First sector/ {print $3}'")) *
           512;
  };
  const uint64_t s1 = start_of(1), s2 = start_of(2), s3 = start_of(3);
  for (auto [file, at] : {std::pair{"m0", s1}, {"m1", s2}, {"end", s3}})
    test::run("dd if=" + test::shell_quoted(dir / file) + " of=" + test::shell_quoted(disk) + " bs=512 seek=" + std::to_string(at / 512) +
              " conv=notrunc status=none");

  const Assembled a = assemble_storage(open_file_source(disk.string()), Assembly{});
  EXPECT_TRUE(has_message(a, "RAID 1 host:espelho montado."));
  EXPECT_EQ(a.covered, (std::vector<uint64_t>{s1, s2}));
  EXPECT_FALSE(placed(a, "RAID 1 host:fim"));
  const MountedVolume* v = placed(a, "RAID 1 host:espelho");
  ASSERT_TRUE(v);
  EXPECT_EQ(read_range(*a.source, v->start, data.size()), data);

  // The same 1.0 member as a member disk of its own is found.
  const Assembled b = assemble_storage(open_file_source(disk.string()), with_members({(dir / "end").string()}));
  EXPECT_TRUE(has_message(b, "RAID 1 host:fim montado."));
  EXPECT_TRUE(has_message(b, "RAID 1 host:espelho montado."));
}

// ---- secrets

TEST(Assemble, SecretsThatCannotBeReadEndTheCallBeforeAnyDiskIsRead) {
  test::TempDir dir;
  const fs::path big = dir / "grande";
  test::run("truncate -s 9M " + test::shell_quoted(big));
  const fs::path fifo = dir / "fila";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "pasta");
  const fs::path ok = dir / "ok";
  test::write_text(ok, "x");
  const std::string prefix = "não foi possível ler o arquivo de chave ";
  struct Case {
    std::string name;
    SecretInput secret;
    std::string error;
  };
  const Case cases[] = {
      {"missing", {SecretInput::Keyfile{(dir / "nada").string()}}, prefix + (dir / "nada").string() + ": "},
      {"folder", {SecretInput::Keyfile{(dir / "pasta").string()}}, prefix + (dir / "pasta").string() + ": não é um arquivo comum"},
      {"fifo", {SecretInput::Keyfile{fifo.string()}}, prefix + fifo.string() + ": não é um arquivo comum"},
      {"endless device", {SecretInput::Keyfile{"/dev/zero"}}, prefix + "/dev/zero: não é um arquivo comum"},
      {"over 8 MiB", {SecretInput::Keyfile{big.string()}}, prefix + big.string() + ": maior que 8 MiB"},
      {"odd hex", {SecretInput::Key{"abc"}}, "chave do volume em hexadecimal inválida"},
      {"not hex", {SecretInput::Key{"zz"}}, "chave do volume em hexadecimal inválida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<test::FaultySource>(Bytes(MiB, 0));
    Assembly a;
    a.secrets = {SecretInput{SecretInput::Password{"senha"}}, SecretInput{SecretInput::Keyfile{ok.string()}}, c.secret};
    a.members = {(dir / "membro-que-nao-existe").string()};
    const std::string error = test::error_of([&] { assemble_storage(disk, a); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(disk->reads(), 0u);
  }
  // A readable key file of exactly the limit is taken whole.
  test::run("truncate -s 8M " + test::shell_quoted(big));
  const auto secrets = resolve_secrets({SecretInput{SecretInput::Keyfile{big.string()}}, SecretInput{SecretInput::Key{" 00Ff \n"}}});
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[0].bytes.size(), 8 * MiB);
  EXPECT_EQ(secrets[1].kind, UnlockSecret::Kind::key);
  EXPECT_EQ(Bytes(secrets[1].bytes.begin(), secrets[1].bytes.end()), (Bytes{0x00, 0xff}));
}

// ---- unlock outcomes, with a stand-in unlocker for a volume whose first
// sector says BitLocker

Bytes bitlocker_disk() {
  Bytes d = test::random_bytes(4 * MiB, 77);
  std::memcpy(d.data() + 3, "-FVE-FS-", 8);
  d[510] = 0;  // no MBR signature: the whole disk is the volume
  return d;
}

TEST(Assemble, UnlockOutcomesAsATable) {
  const Bytes plain = test::random_bytes(MiB, 78);
  struct Case {
    std::string name;
    std::vector<SecretInput> secrets;
    std::vector<SavedKey> keys;
    std::optional<UnlockError> error;  // none: opens
    std::string reason;
  };
  const std::vector<SecretInput> typed = {SecretInput{SecretInput::Password{"senha"}},
                                          SecretInput{SecretInput::Key{"00FF"}}};
  const Case cases[] = {
      {"nothing given", {}, {}, UnlockError::wrong_secret(),
       "volume cifrado: informe a senha, a chave de recuperação ou o arquivo de chave"},
      {"a key saved for another volume only", {}, {{4096, "bitlocker", "aa"}}, UnlockError::wrong_secret(),
       "senha ou chave incorreta"},
      {"a wrong secret", typed, {}, UnlockError::wrong_secret(), "senha ou chave incorreta"},
      {"a damaged header", typed, {}, UnlockError::bad_header("assinatura ausente"),
       "cabeçalho inválido: assinatura ausente"},
      {"unsupported", typed, {}, UnlockError::unsupported("AES-CCM 192"), "não suportado: AES-CCM 192"},
      {"opens", typed, {{0, "bitlocker", "AABB"}, {512, "bitlocker", "ccdd"}, {0, "bitlocker", "nao-hex"}},
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> offered;
    std::vector<UnlockSecret::Kind> kinds;
    Unlockers u;
    u.bitlocker = [&](const SourcePtr& volume, std::span<const UnlockSecret> secrets,
                      DerivationBudget&) -> UnlockResult {
      EXPECT_EQ(volume->size(), 4 * MiB);
      for (const UnlockSecret& s : secrets) {
        offered.emplace_back(s.bytes.begin(), s.bytes.end());
        kinds.push_back(s.kind);
      }
      if (c.error) return *c.error;
      return UnlockedVolume{"BitLocker (teste)", SecretBytes{1, 2, 0xab}, mem(plain)};
    };
    Assembly a;
    a.secrets = c.secrets;
    a.keys = c.keys;
    const SourcePtr disk = mem(bitlocker_disk());
    const Assembled r = assemble_storage_with(disk, a, u);
    if (c.error) {
      ASSERT_EQ(r.locked.size(), 1u);
      EXPECT_EQ(r.locked[0].kind, "bitlocker");
      EXPECT_EQ(r.locked[0].reason, c.reason);
      EXPECT_EQ(r.locked[0].start, 0u);
      EXPECT_TRUE(r.opened.empty());
      EXPECT_EQ(r.source, disk);
      continue;
    }
    // Typed secrets first, then the saved keys for this start only; a saved
    // key that does not decode is skipped.
    EXPECT_EQ(offered, (std::vector<std::vector<uint8_t>>{{'s', 'e', 'n', 'h', 'a'}, {0x00, 0xff}, {0xaa, 0xbb}}));
    EXPECT_EQ(kinds, (std::vector<UnlockSecret::Kind>{UnlockSecret::Kind::password, UnlockSecret::Kind::key,
                                                      UnlockSecret::Kind::key}));
    ASSERT_EQ(r.opened.size(), 1u);
    EXPECT_EQ(r.opened[0].kind, "bitlocker");
    EXPECT_EQ(r.opened[0].description, "BitLocker (teste)");
    EXPECT_EQ(r.opened[0].size, MiB);
    EXPECT_TRUE(r.locked.empty());
    EXPECT_EQ(r.keys, (std::vector<SavedKey>{{0, "bitlocker", "0102ab"}}));
    // The plaintext replaces the ciphertext in place; the rest is as it was.
    EXPECT_EQ(r.source->size(), 4 * MiB);
    EXPECT_EQ(read_range(*r.source, 0, MiB), plain);
    EXPECT_EQ(read_range(*r.source, MiB, 100), slice(bitlocker_disk(), MiB, 100));
    // Opened once: the unlocker ran in the first pass only.
    EXPECT_EQ(offered.size(), 3u);
  }
}

// Without an unlocker of its kind the volume is reported, with its kind,
// as one this build cannot open.
TEST(Assemble, AKindWithoutUnlockerStaysLocked) {
  Assembly a;
  a.secrets = {SecretInput{SecretInput::Recovery{"111111-222222-333333-444444-555555-666666-777777-888888"}}};
  Unlockers only_luks = default_unlockers();
  only_luks.bitlocker = nullptr;
  const Assembled r = assemble_storage_with(mem(bitlocker_disk()), a, only_luks);
  ASSERT_EQ(r.locked.size(), 1u);
  EXPECT_EQ(r.locked[0].kind, "bitlocker");
  EXPECT_EQ(r.locked[0].reason, "não suportado: a abertura de volumes BitLocker não está disponível nesta versão");
  // This build has the BitLocker unlocker: it reads the (here bare) volume
  // itself and says why it stays closed.
  const Assembled d = assemble_storage(mem(bitlocker_disk()), a);
  ASSERT_EQ(d.locked.size(), 1u);
  EXPECT_EQ(d.locked[0].reason, "não suportado: metadados FVE ilegíveis ou do Windows Vista");
  EXPECT_EQ(unlock_kind(FsKind::CoreStorage), "filevault");
  EXPECT_EQ(unlock_kind(FsKind::Ntfs), "?");
}

// ---- LUKS made by cryptsetup

const fs::path& luks_fixtures() {
  static const fs::path dir = test::cached_fixture(
      "luks", {"zelto-core/tests/crypt/make_luks.sh", "zelto-core/tests/crypt/luks_payload.py"},
      [](const fs::path&, const fs::path& out) {
        for (const char* tool : {"cryptsetup", "python3", "mkfs.fat", "mcopy"}) test::require_tool(tool);
        test::run("sh " + test::shell_quoted(storage_tests_dir() / "crypt/make_luks.sh") + " " + test::shell_quoted(out) + " " +
                  test::shell_quoted(storage_tests_dir() / "crypt/luks_payload.py") + " 2>&1");
      });
  return dir;
}

Assembly with_password(const std::string& p) {
  Assembly a;
  a.secrets = {SecretInput{SecretInput::Password{p}}};
  return a;
}

TEST(Assemble, LuksOpenedInPlaceAndItsKeyOpensItAgain) {
  const SourcePtr disk = open_file_source((luks_fixtures() / "fat-reenc.img").string());
  const Bytes orig = test::read_file(luks_fixtures() / "fat.orig");
  const Assembled a = assemble_storage(disk, with_password("correct horse battery"));
  ASSERT_EQ(a.opened.size(), 1u) << (a.locked.empty() ? "" : a.locked[0].reason);
  EXPECT_EQ(a.opened[0].kind, "luks");
  EXPECT_EQ(a.opened[0].description, "LUKS2 (aes-xts-plain64)");
  EXPECT_EQ(a.opened[0].start, 0u);
  EXPECT_GE(a.opened[0].size, orig.size());
  EXPECT_TRUE(read_range(*a.source, 0, orig.size()) == orig);
  EXPECT_EQ(a.source->size(), disk->size());
  ASSERT_EQ(a.keys.size(), 1u);
  EXPECT_EQ(a.keys[0].key_hex, test::read_text(luks_fixtures() / "fat-reenc.key"));
  EXPECT_EQ(a.keys[0].kind, "luks");

  Assembly saved;
  saved.keys = a.keys;
  const Assembled again = assemble_storage(disk, saved);
  ASSERT_EQ(again.opened.size(), 1u);
  EXPECT_TRUE(read_range(*again.source, 0, orig.size()) == orig);

  // The same key saved for another start opens nothing.
  saved.keys[0].start = 4096;
  const Assembled elsewhere = assemble_storage(disk, saved);
  ASSERT_EQ(elsewhere.locked.size(), 1u);
  EXPECT_EQ(elsewhere.locked[0].reason, "senha ou chave incorreta");

  const Assembled wrong = assemble_storage(disk, with_password("errada"));
  EXPECT_TRUE(wrong.opened.empty());
  ASSERT_EQ(wrong.locked.size(), 1u);
  EXPECT_EQ(wrong.locked[0].kind, "luks");
  EXPECT_EQ(wrong.locked[0].reason, "senha ou chave incorreta");
  EXPECT_EQ(wrong.source, disk);

  // A key file whose content is the passphrase.
  Assembly by_file;
  by_file.secrets = {SecretInput{SecretInput::Keyfile{(luks_fixtures() / "pass").string()}}};
  EXPECT_EQ(assemble_storage(disk, by_file).opened.size(), 1u);
}

// A LUKS volume inside an LVM logical volume: the LV is placed in the first
// pass, the LUKS volume at its start is opened in the same pass, and its
// plaintext shows inside the LV without changing the combined space's size.
TEST(Assemble, LuksInsideALogicalVolume) {
  const Bytes luks = test::read_file(luks_fixtures() / "fat-reenc.img");
  const Bytes orig = test::read_file(luks_fixtures() / "fat.orig");
  ASSERT_EQ(luks.size(), 56 * MiB);
  const std::string id = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string lv =
      "\t\tcifrado {\n\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tsegment_count = 1\n"
      "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 14\n\t\t\t\ttype = \"striped\"\n"
      "\t\t\t\tstripe_count = 1\n\t\t\t\tstripes = [\"pv0\", 0]\n\t\t\t}\n\t\t}\n";
  test::LvmPvLayout layout;
  layout.size = 57 * MiB;
  layout.id = id;
  layout.data_offset = MiB;
  test::LvmMdaSpec mda;
  mda.size = 512 << 10;
  mda.text = test::lvm_vg_text("vgc", 3, 8192, {{"pv0", test::lvm_metadata_id(id), 2048}}, lv);
  layout.mdas = {mda};
  Bytes pv = test::build_lvm_pv(layout);
  std::copy(luks.begin(), luks.end(), pv.begin() + MiB);
  const SourcePtr disk = mem(pv);

  const Assembled closed = assemble_storage(disk, Assembly{});
  const MountedVolume* v = placed(closed, "LVM vgc/cifrado");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->start, 58 * MiB);
  EXPECT_EQ(v->size, 56 * MiB);
  EXPECT_EQ(closed.covered, std::vector<uint64_t>{0});
  ASSERT_EQ(closed.locked.size(), 1u);
  EXPECT_EQ(closed.locked[0].start, 58 * MiB);
  ASSERT_EQ(closed.parts.size(), 1u);
  EXPECT_EQ(closed.parts[0].fs, FsKind::Luks);
  EXPECT_EQ(closed.parts[0].encrypted, "LUKS");

  const Assembled open = assemble_storage(disk, with_password("correct horse battery"));
  ASSERT_EQ(open.opened.size(), 1u);
  EXPECT_EQ(open.opened[0].start, 58 * MiB);
  EXPECT_TRUE(open.locked.empty());
  EXPECT_EQ(open.source->size(), closed.source->size());
  EXPECT_TRUE(read_range(*open.source, 58 * MiB, orig.size()) == orig);
  // After the last pass the LV's entry shows what its plaintext holds.
  ASSERT_EQ(open.parts.size(), 1u);
  EXPECT_EQ(open.parts[0].fs, FsKind::Fat32);
  EXPECT_FALSE(open.parts[0].encrypted);
  EXPECT_EQ(open.parts[0].len, orig.size());  // as the FAT's own header states
  EXPECT_EQ(open.parts[0].label, "LVM vgc/cifrado");
}

// Two requests assemble at once on their own threads (the ThreadSanitizer
// build runs this).
TEST(Assemble, TwoAssembliesAtOnce) {
  const SourcePtr disk = open_file_source((luks_fixtures() / "fat-reenc.img").string());
  // The volume's first 4 MiB: its FAT and first clusters, quick to decrypt
  // under ThreadSanitizer too.
  const Bytes orig = read_range(*open_file_source((luks_fixtures() / "fat.orig").string()), 0, 4 * MiB);
  Bytes got[2];
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    t[i] = std::thread([&, i] {
      try {
        const Assembled a = assemble_storage(disk, with_password("correct horse battery"));
        got[i] = read_range(*a.source, 0, orig.size());
      } catch (const CoreError&) {
      }
    });
  }
  for (auto& th : t) th.join();
  EXPECT_TRUE(got[0] == orig);
  EXPECT_TRUE(got[1] == orig);
}

}  // namespace
}  // namespace zelto
