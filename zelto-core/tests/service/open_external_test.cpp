/*
 * Checks how a found file is opened on the desktop: its bytes are copied from the source into a
 * folder of the user's own under TMPDIR, and the launcher gets the path of the copy. The fixture
 * supplies an in-memory disk, a passwd file and a launcher that just records. Most tests call
 * open_external with an Environment of their own, while the last goes through dispatch and
 * therefore sets the process's TMPDIR. Parts that give files to another user run as root only.
 */
#include "service/open_external.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "error/core_error.hpp"
#include "service/dispatch.hpp"
#include "service/service.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Launch {
  std::string program;
  std::vector<std::string> args;
};

// Describes a file in one piece: offset 4096 and size 10000 cover bytes 4096 to 14095 of the disk.
// The modification time stays unset unless the test fills it in.
Found found_in(uint64_t id, std::string name, uint64_t offset, uint64_t size) {
  Found f;
  f.id = id;
  f.name = std::move(name);
  f.size = size;
  f.data.v = DataLoc::Extents{{Extent{offset, size, false}}};
  return f;
}

class OpenExternal : public ::testing::Test {
 protected:
  OpenExternal() {
    // Lets user id 65534 be resolved to the name "nobody" without depending on the machine's own
    // accounts.
    test::write_text(dir / "passwd", "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/nonexistent:/bin/false\n");
    fs::create_directories(tmp);
  }
  // TMPDIR is set last, so it replaces one given by the caller. The user id defaults to the real
  // one because the folder's owner is compared with it.
  Environment env(std::map<std::string, std::string> vars = {}, uint32_t euid = ::geteuid()) {
    vars["TMPDIR"] = tmp.string();
    return Environment(vars, euid, dir / "passwd");
  }
  // Appends to the fixture's list. Tests read that list right after the open without waiting, so
  // they rely on the launcher being called before open_external returns.
  Launcher recorder() {
    return [this](const std::string& p, const std::vector<std::string>& a, const std::vector<std::string>&) {
      launched.push_back({p, a});
    };
  }

  test::TempDir dir;
  fs::path tmp = dir / "tmp";
  std::vector<Launch> launched;
  // One MiB, so a read beyond byte 1048576 fails.
  MemorySource disk{test::random_bytes(1 << 20, 5)};
};

TEST_F(OpenExternal, CopiesIntoAPrivateFolderAndHandsTheCopyToTheDesktop) {
  Found f = found_in(42, "a/b:c?.jpg", 4096, 10000);
  f.modified = 1'500'000'000;
  const fs::path path = open_external(disk, f, recorder(), env());
  const fs::path folder = tmp / ("zelto-abrir-" + std::to_string(::geteuid()));
  // The slash, colon and question mark each turn into an underscore, so the name cannot lead into
  // a subfolder. The id in front keeps files of equal name apart.
  EXPECT_EQ(path, folder / "42-a_b_c_.jpg");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].program, "xdg-open");
  EXPECT_EQ(launched[0].args, std::vector<std::string>{path.string()});
  Bytes want(disk.bytes().begin() + 4096, disk.bytes().begin() + 4096 + 10000);
  EXPECT_EQ(test::read_file(path), want);
  struct stat st {};
  // lstat looks at the entry itself, so a link in the folder's place would not pass for the
  // folder. The mask keeps the special bits too, so the mode must be exactly 0700.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'500'000'000);

  // The second open replaces the copy; the first copy's old time makes it
  // an old entry, removed by the cleaning of any later open.
  test::write_text(path, "mexido");
  EXPECT_EQ(open_external(disk, f, recorder(), env()), path);
  EXPECT_EQ(test::read_file(path), want);
  Found other = found_in(7, "novo.txt", 0, 10);
  const fs::path fresh = open_external(disk, other, recorder(), env());
  // The second open gave the copy the file's 2017 time again, so the third one finds it outdated
  // and removes it.
  EXPECT_FALSE(fs::exists(path)) << "a copy of a file last modified years ago lasts no day";
  EXPECT_TRUE(fs::exists(fresh)) << "a copy without a known time carries the present";
}

TEST_F(OpenExternal, SizeLimitAndAMissingOpener) {
  // One byte over the limit. The disk is far smaller than that, so getting the size message means
  // the size is checked before anything is read.
  Found huge = found_in(1, "grande.mp4", 0, kOpenExternalMaxBytes + 1);
  EXPECT_EQ(test::error_of([&] { open_external(disk, huge, recorder(), env()); }),
            "Arquivo grande demais para abrir direto. Recupere-o e abra pelo seu gerenciador de arquivos.");
  // Exactly the limit passes the size check: this one then fails on reading
  // beyond the small source, not on its size.
  Found limit = found_in(2, "limite.mp4", 0, kOpenExternalMaxBytes);
  EXPECT_EQ(test::error_of([&] { open_external(disk, limit, recorder(), env()); }),
            "leitura além do fim da origem");
  EXPECT_TRUE(launched.empty());

  // Throws ENOENT, the system's error for a program that does not exist.
  Launcher missing = [](const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) {
    throw CoreError::os(ENOENT);
  };
  Found f = found_in(3, "filme.mp4", 0, 100);
  const fs::path expected = tmp / ("zelto-abrir-" + std::to_string(::geteuid())) / "3-filme.mp4";
  EXPECT_EQ(test::error_of([&] { open_external(disk, f, missing, env()); }),
            "Não foi possível abrir " + expected.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(expected)) << "the copy stays";
}

// Elevated through sudo: the folder carries the invoking user's id and is
// theirs, the copy is theirs, and the opener runs as them.
TEST_F(OpenExternal, ElevatedTheFolderAndTheOpenerAreTheInvokingUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  const Environment sudo = env({{"SUDO_UID", "65534"}}, 0);
  const fs::path path = open_external(disk, found_in(5, "x.pdf", 0, 300), recorder(), sudo);
  EXPECT_EQ(path.parent_path(), tmp / "zelto-abrir-65534");
  struct stat st {};
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].program, "runuser");
  // The first four arguments and the last are compared; the variables in between are left out.
  EXPECT_EQ((std::vector<std::string>(launched[0].args.begin(), launched[0].args.begin() + 4)),
            (std::vector<std::string>{"-u", "nobody", "--", "env"}));
  EXPECT_EQ(launched[0].args.back(), path.string());
}

// In a shared temporary folder the name may be taken first: a link or a
// folder of someone else is refused before anything in it is touched.
TEST_F(OpenExternal, APlantedLinkOrAForeignFolderIsRefused) {
  const std::string name = "zelto-abrir-" + std::to_string(::geteuid());
  const fs::path elsewhere = dir / "alheia";
  fs::create_directories(elsewhere);
  // The file gets time zero, 1970, so cleaning would surely remove it if it went through the link.
  // Its survival is what the test relies on.
  test::write_text(elsewhere / "velho", "x");
  ::utimensat(AT_FDCWD, (elsewhere / "velho").c_str(), std::array<timespec, 2>{}.data(), 0);
  // The folder behind the link belongs to the current user, so the refusal can only come from its
  // being a link.
  fs::create_directory_symlink(elsewhere, tmp / name);
  std::string err = test::error_of([&] { open_external(disk, found_in(1, "a.jpg", 0, 10), recorder(), env()); });
  EXPECT_NE(err.find("não é uma pasta do usuário"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(elsewhere / "velho")) << "nothing cleaned through the link";
  EXPECT_FALSE(fs::exists(elsewhere / "1-a.jpg"));
  EXPECT_TRUE(launched.empty());

  // The second half gives a folder to another user, which needs root.
  if (::geteuid() != 0) return;
  // Removes the link and leaves the folder it points to alone.
  fs::remove(tmp / name);
  fs::create_directory(tmp / name);
  ASSERT_EQ(::chown((tmp / name).c_str(), 65534, 65534), 0);
  err = test::error_of([&] { open_external(disk, found_in(1, "a.jpg", 0, 10), recorder(), env()); });
  EXPECT_NE(err.find("não é uma pasta do usuário 0"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(tmp / name / "1-a.jpg"));
}

TEST_F(OpenExternal, TheMethodFindsTheJobsFile) {
  Service s;
  s.launcher = recorder();
  JobPtr job = s.new_job(JobKind::Scan, "/dev/sdz", std::make_shared<MemorySource>(disk.bytes()));
  {
    // The job's list of found files is changed under its mutex.
    std::lock_guard lk(job->mutex);
    job->inner.found.add(found_in(9, "nota.txt", 100, 50));
  }
  // The request builds its own Environment, so the folder has to be set in the process itself.
  setenv("TMPDIR", tmp.c_str(), 1);
  // The suffix makes the id an unsigned JSON number, the kind that parsing gives for a whole
  // number without a sign.
  Json answer = dispatch(s, "open_external", Json{{"job", job->id}, {"id", 9u}});
  unsetenv("TMPDIR");
  EXPECT_EQ(answer, (Json{{"path", (tmp / ("zelto-abrir-" + std::to_string(::geteuid())) / "9-nota.txt").string()}}));
  EXPECT_EQ(test::error_of([&] { dispatch(s, "open_external", Json{{"job", job->id}}); }), "id ausente");
  EXPECT_EQ(test::error_of([&] { dispatch(s, "open_external", Json{{"job", job->id}, {"id", 10u}}); }),
            "arquivo não encontrado");
  EXPECT_EQ(test::error_of([&] { dispatch(s, "open_external", Json{{"job", "j99"}, {"id", 9u}}); }),
            "job j99 não existe");
}

}  // namespace
}  // namespace zelto
