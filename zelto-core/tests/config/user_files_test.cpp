/*
 * Checks that code running as root can make folders and write, append to and read files for the
 * user named by SUDO_UID or PKEXEC_UID, and that this user ends up owning what was newly made and
 * nothing else. The tests take an Environment from the fixture, call a function inside a temporary
 * folder, then look at owners, modes, contents and listings. Failures are compared as display text
 * through test::error_of, where an empty string means the call returned. The process must really
 * be root. Umask, working folder, file-size limit and signal handling belong to the whole process,
 * so code that changes them puts them back.
 */
#include "config/user_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// Both must match the tester line that SetUp writes. They differ from each other, so a hand-back
// that used the uid for the group as well, or left the group at 0, fails the owner comparison.
constexpr uid_t kUid = 12345;
constexpr gid_t kGid = 23456;

// The process's umask, read without changing it for good.
mode_t current_umask() {
  // umask can only be read by setting it, so the mask is 0 until the next call restores it. A file
  // made by another thread in between would get its full mode.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// User and group compared as one value, so a single EXPECT_EQ catches a hand-back that changed
// only one of them.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

// GoogleTest prints a failed comparison with this, as 12345:23456.
std::ostream& operator<<(std::ostream& o, const Owner& w) { return o << w.uid << ":" << w.gid; }

// Uses lstat, so for a symbolic link it answers the owner of the link and not of its target. A
// path that cannot be examined gives -1:-1, which equals neither root nor the test user, so a
// missing file fails the comparison.
Owner owner(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A path that
// cannot be examined gives 0.
mode_t perms(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The display text of what a call throws, or "" when it returns.
std::vector<std::string> listing(const fs::path& dir) {
  // Names of one folder level, not of what lies deeper. Iteration order is unspecified, so the
  // names are sorted before being compared with a literal list. Hidden names are included, so a
  // forgotten temporary file shows up.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Root with an invoking user 12345:23456 from a test password file, through
// sudo or pkexec.
class UserFiles : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without root each test reports
    // this message and not a string of ownership mismatches.
    ASSERT_EQ(::geteuid(), 0u) << "these tests run as root (as CI does): they check ownership changes";
    // The environment variables carry only a uid. The group 23456 has to come from this file,
    // through the line for uid 12345.
    test::write_text(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:12345:23456:T:/home/tester:/bin/sh\n");
  }
  Environment sudo() const { return Environment({{"SUDO_UID", "12345"}}, 0, dir / "passwd"); }
  Environment pkexec() const { return Environment({{"PKEXEC_UID", "12345"}}, 0, dir / "passwd"); }
  // SUDO_UID is still set here, so a missing hand-back can only come from the 1000. The test
  // process itself stays root, so what it makes under this environment belongs to 0:0.
  Environment plain_user() const { return Environment({{"SUDO_UID", "12345"}}, 1000, dir / "passwd"); }

  // Holds only the password file. Tests work in a TempDir of their own, so this file never appears
  // in their listings.
  test::TempDir dir;
  const Owner root{0, 0};
  const Owner user{kUid, kGid};
};

TEST_F(UserFiles, CreateDirsHandsBackOnlyWhatItCreated) {
  struct Case {
    const char* name;
    // Filled with pointers to the fixture's member functions and called with *this.
    std::function<Environment(const UserFiles&)> env;
    // Made in this order, one level at a time, so a parent must come before its children.
    std::vector<std::string> existing;  // made beforehand by root
    std::string target;
    std::vector<std::pair<std::string, Owner>> want;
  };
  // Since the process is root, a folder nobody handed over stays 0:0, which is how created and
  // existing ones tell apart. In a/./x/../y/ the walk makes x in order to step into it and back
  // out, so both a/x and a/y exist afterwards and both go to the user.
  std::vector<Case> cases = {
      {"sudo: only a exists", &UserFiles::sudo, {"a"}, "a/b/c",
       {{"a", {0, 0}}, {"a/b", {kUid, kGid}}, {"a/b/c", {kUid, kGid}}}},
      {"pkexec: nothing exists", &UserFiles::pkexec, {}, "a/b",
       {{"a", {kUid, kGid}}, {"a/b", {kUid, kGid}}}},
      {"everything exists: nothing handed over", &UserFiles::sudo, {"a", "a/b", "a/b/c"}, "a/b/c",
       {{"a", {0, 0}}, {"a/b", {0, 0}}, {"a/b/c", {0, 0}}}},
      {"dot and dot-dot components", &UserFiles::sudo, {"a"}, "a/./x/../y/",
       {{"a/x", {kUid, kGid}}, {"a/y", {kUid, kGid}}}},
      {"not root: no hand-back", &UserFiles::plain_user, {}, "a/b", {{"a", {0, 0}}, {"a/b", {0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since the cases reuse the names a, b and c.
    test::TempDir base;
    for (const auto& e : c.existing) fs::create_directory(base / e);
    EXPECT_EQ(test::error_of([&] { create_dirs_for_user(base / c.target, c.env(*this)); }), "");
    for (const auto& [path, who] : c.want) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(fs::is_directory(base / path));
      EXPECT_EQ(owner(base / path), who);
    }
  }
  // Folders are made with 0777 before the umask.
  test::TempDir base;
  // With a umask of 022, for example, the expected mode is 0755.
  create_dirs_for_user(base / "m", sudo());
  EXPECT_EQ(perms(base / "m"), 0777 & ~current_umask());
}

TEST_F(UserFiles, FailuresAreTheSystemCallsErrors) {
  test::TempDir base;
  test::write_text(base / "file", "x");
  fs::create_directory(base / "dir");
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  // The lambdas below hold references to env and base and run later in the loop, so both must
  // outlive the table.
  Environment env = sudo();
  std::vector<Case> cases = {
      {"folder under a file", [&] { create_dirs_for_user(base / "file/c", env); },
       "erro de E/S: Not a directory (os error 20)"},
      {"write below a file", [&] { write_file_for_user(base / "file/c/x", "y", env); },
       "erro de E/S: Not a directory (os error 20)"},
      {"write a path ending in a slash", [&] { write_file_for_user(base / "new/", "y", env); },
       "erro de E/S: Is a directory (os error 21)"},
      {"write over a folder", [&] { write_file_for_user(base / "dir", "y", env); },
       "erro de E/S: Is a directory (os error 21)"},
      {"new file where one exists", [&] { create_new_file_for_user(base / "file", 0666, env); },
       "erro de E/S: File exists (os error 17)"},
      {"read a missing file", [&] { open_for_reading(base / "nope", env); },
       "erro de E/S: No such file or directory (os error 2)"},
      {"read a folder", [&] { open_for_reading(base / "dir", env); }, "erro de E/S: Is a directory (os error 21)"},
      {"append to a folder", [&] { open_append_for_user(base / "dir", env); },
       "erro de E/S: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of(c.call), c.text);
  }
  // A failed write leaves no temporary file behind.
  EXPECT_EQ(listing(base.path()), (std::vector<std::string>{"dir", "file"}));
  // The write over dir must not have put anything inside it. The listing above also shows that the
  // path ending in a slash made no entry called new.
  EXPECT_EQ(listing(base / "dir"), std::vector<std::string>{});
}

TEST_F(UserFiles, WriteFileCreatesParentsReplacesAndHandsBack) {
  test::TempDir base;
  // Neither x nor x/y exists yet, so the call makes two folders and a file, and all three must be
  // handed over.
  write_file_for_user(base / "x/y/f.txt", "first", sudo());
  EXPECT_EQ(test::read_text(base / "x/y/f.txt"), "first");
  for (const char* p : {"x", "x/y", "x/y/f.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(owner(base / p), user);
  }
  EXPECT_EQ(perms(base / "x/y/f.txt"), 0666 & ~current_umask());

  // Replacing a root-owned file gives the new one to the user.
  test::write_text(base / "old.json", "old contents that are longer");
  // The old contents are longer than the new ones, so overwriting in place without truncating
  // would leave a tail behind and fail the next check.
  write_file_for_user(base / "old.json", "new", sudo());
  EXPECT_EQ(test::read_text(base / "old.json"), "new");
  EXPECT_EQ(owner(base / "old.json"), user);
  // No temporary file is left.
  EXPECT_EQ(listing(base.path()), (std::vector<std::string>{"old.json", "x"}));

  // Bytes form, empty contents.
  write_file_for_user(base / "empty", std::span<const uint8_t>{}, sudo());
  // Empty contents still have to produce a file, not be skipped.
  EXPECT_EQ(fs::file_size(base / "empty"), 0u);
}

// A file written new never replaces what has its name, a file or a link,
// and leaves no temporary file, on a kernel file system and on NTFS through
// ntfs-3g (FUSE), which cannot rename without replacing in one step for a
// free name, so that a hard link does it there.
TEST_F(UserFiles, WriteNewFileNeverReplaces) {
  test::TempDir base;
  const fs::path ntfs_image = base / "ntfs.img";
  test::make_ntfs(ntfs_image, 16u << 20, 4096);
  fs::create_directories(base / "mnt");
  // Declared after base, so it is destroyed before the folder that holds its image and mount
  // point.
  test::NtfsMount ntfs(ntfs_image, base / "mnt");
  for (const fs::path& at : {base / "kernel", ntfs.path() / "ntfs"}) {
    SCOPED_TRACE(at.string());
    fs::create_directories(at);
    test::write_text(at / "antes.html", "o anterior");
    const std::string bytes = "o novo";
    // Only a view of bytes, which has to stay alive through both calls below.
    const auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(test::error_of([&] { write_new_file_for_user(at / "antes.html", data, sudo()); }),
              "erro de E/S: File exists (os error 17)");
    EXPECT_EQ(test::read_text(at / "antes.html"), "o anterior");
    write_new_file_for_user(at / "novo.html", data, sudo());
    EXPECT_EQ(test::read_text(at / "novo.html"), "o novo");
    // If the hard link way left its first name behind, it would appear here as a third entry.
    EXPECT_EQ(listing(at), (std::vector<std::string>{"antes.html", "novo.html"}));
  }
  // A link at the name is a taken name: neither it nor its target changes.
  test::write_text(base / "alvo", "alvo");
  fs::create_symlink(base / "alvo", base / "kernel" / "atalho.html");
  const std::string bytes = "x";
  // The link belongs to root, so the refusal comes from the name being taken and not from who owns
  // the link.
  EXPECT_EQ(test::error_of([&] {
              write_new_file_for_user(base / "kernel" / "atalho.html",
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), 1), sudo());
            }),
            "erro de E/S: File exists (os error 17)");
  EXPECT_TRUE(fs::is_symlink(base / "kernel" / "atalho.html"));
  EXPECT_EQ(test::read_text(base / "alvo"), "alvo");
  EXPECT_EQ(owner(base / "kernel" / "novo.html"), user);
}

TEST_F(UserFiles, WriteFileInPiecesKeepsTheOldFileWhenTheMakerFails) {
  test::TempDir base;
  const Bytes big = test::random_bytes(20u << 20, 5);  // past the write-back start
  write_file_for_user(base / "list.csv", [&](const ByteSink& sink) {
    // 20 MiB in steps of 3 MiB gives six full pieces and a last one of 2 MiB, which std::min cuts
    // so that subspan stays in range.
    for (size_t at = 0; at < big.size(); at += 3u << 20)
      sink(std::span<const uint8_t>(big).subspan(at, std::min<size_t>(3u << 20, big.size() - at)));
  }, sudo());
  EXPECT_EQ(test::read_file(base / "list.csv"), big);
  EXPECT_EQ(owner(base / "list.csv"), user);

  // A maker that fails halfway leaves the old file and no temporary one.
  EXPECT_THROW(write_file_for_user(base / "list.csv", [&](const ByteSink& sink) {
    // These bytes reach the writer before the throw. Had they gone straight into list.csv, the old
    // contents would already be damaged.
    sink(std::span<const uint8_t>(big).first(1000));
    throw CoreError::message("parou");
  }, sudo()), CoreError);
  EXPECT_EQ(test::read_file(base / "list.csv"), big);
  EXPECT_EQ(listing(base.path()), std::vector<std::string>{"list.csv"});
}

// Files written in pieces of every shape around the writer's blocks (whole
// pages go straight to the disk, the rest through the cache) read back byte
// for byte.
TEST_F(UserFiles, WriteFileInPiecesOfAnyShape) {
  test::TempDir base;
  struct Case {
    size_t size;
    size_t piece;
  } cases[] = {
      {0, 1},                       // nothing
      {1, 1},                       // one byte
      {4095, 7},                    // short of a page
      {(1u << 20) + 1, 4096},       // short of a block
      {4u << 20, 4u << 20},         // one block exactly
      {(4u << 20) + 4096, 1000},    // a block and a page
      {(12u << 20) - 1, 65537},     // a byte short of three blocks
      {(17u << 20) + 123, 9u << 20},  // pieces larger than a block
      {(41u << 20) + 5, 65536},     // the ring of blocks used over, flushed on the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.piece));
    // The size is also the seed, so contents differ between cases. All cases write the same name,
    // and a file left over from the case before would not compare equal.
    const Bytes data = test::random_bytes(c.size, c.size);
    write_file_for_user(base / "f", [&](const ByteSink& sink) {
      // With size 0 the sink is never called, and an empty file must still appear. For 4198400
      // bytes in pieces of 1000, there are 4198 full pieces and one of 400, so piece edges seldom
      // fall on page edges.
      for (size_t at = 0; at < data.size(); at += c.piece)
        sink(std::span<const uint8_t>(data).subspan(at, std::min(c.piece, data.size() - at)));
    }, sudo(), 0600);
    EXPECT_EQ(test::read_file(base / "f"), data);
    // Compared without the umask: 0600 has no group or other bits for a usual mask such as 022 or
    // 077 to clear.
    EXPECT_EQ(perms(base / "f"), 0600u);
    EXPECT_EQ(listing(base.path()), std::vector<std::string>{"f"});
  }
}

// A write that fails while blocks are on their way (here the file-size limit)
// fails the call with its reason, keeps the old file and leaves no temporary
// one; so does a maker that fails with blocks on their way.
TEST_F(UserFiles, WriteFileInPiecesFailingMidway) {
  test::TempDir base;
  const Bytes old = test::random_bytes(1000, 1);
  write_file_for_user(base / "s.json", old, sudo());
  const Bytes big = test::random_bytes(40u << 20, 2);
  // Builds a maker that sinks upto bytes in 1 MiB pieces, so upto must be a multiple of 1 MiB. It
  // throws only when upto is short of the whole 40 MiB: make(big.size()) returns normally, leaving
  // the writer as the only source of failure, while make(20u << 20) fails by itself after 20
  // pieces. upto is captured by value because the returned lambda outlives this call.
  auto make = [&](size_t upto) {
    return [&big, upto](const ByteSink& sink) {
      for (size_t at = 0; at < upto; at += 1u << 20) sink(std::span<const uint8_t>(big).subspan(at, 1u << 20));
      if (upto < big.size()) throw CoreError::message("parou");
    };
  };

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails with
  // EFBIG instead.
  auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit goes down, to 10 MiB against the 40 MiB written. The hard limit stays, so
  // the saved value can be set again.
  small.rlim_cur = 10u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string what;
  // The exception is caught here so that the limit and the handler are restored before anything is
  // checked. If nothing is thrown, what stays empty and the comparison with EFBIG fails.
  try {
    write_file_for_user(base / "s.json", make(big.size()), sudo());
  } catch (const CoreError& e) {
    what = e.display();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(what, CoreError::os(EFBIG).display());
  EXPECT_EQ(test::read_file(base / "s.json"), old);
  EXPECT_EQ(listing(base.path()), std::vector<std::string>{"s.json"});

  // The limit is back to its saved value, and the maker throws halfway through the data.
  EXPECT_THROW(write_file_for_user(base / "s.json", make(20u << 20), sudo()), CoreError);
  EXPECT_EQ(test::read_file(base / "s.json"), old);
  EXPECT_EQ(listing(base.path()), std::vector<std::string>{"s.json"});
}

TEST_F(UserFiles, BareFileNameIsWrittenInTheWorkingFolder) {
  test::TempDir base;
  fs::path before = fs::current_path();
  fs::current_path(base.path());
  // This path has no folder part at all, so there is no parent to create or open by name. The
  // working folder is restored before the checks.
  write_file_for_user("bare.txt", "here", sudo());
  fs::current_path(before);
  EXPECT_EQ(test::read_text(base / "bare.txt"), "here");
  EXPECT_EQ(owner(base / "bare.txt"), user);
  EXPECT_EQ(listing(base.path()), std::vector<std::string>{"bare.txt"});
}

TEST_F(UserFiles, NewFilesAndAppends) {
  test::TempDir base;
  {
    // img is missing, so it is made on the way and handed over along with the file.
    UniqueFd fd = create_new_file_for_user(base / "img/disk.raw", 0640, sudo());
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
  }
  EXPECT_EQ(test::read_text(base / "img/disk.raw"), "abc");
  EXPECT_EQ(owner(base / "img/disk.raw"), user);
  EXPECT_EQ(owner(base / "img"), user);
  // The requested mode still passes through the umask: 0640 stays as it is under 022 and becomes
  // 0600 under 077.
  EXPECT_EQ(perms(base / "img/disk.raw"), 0640 & ~current_umask());

  // The first pass makes the folder and the file, the second finds them. Each pass has a new
  // descriptor, so the second line lands after the first only if writing starts at the end of the
  // file. Both lines are 4 bytes long, as the write assumes.
  for (const char* line : {"one\n", "two\n"}) {
    UniqueFd fd = open_append_for_user(base / "log/trail.jsonl", sudo());
    ASSERT_EQ(::write(fd.get(), line, 4), 4);
  }
  EXPECT_EQ(test::read_text(base / "log/trail.jsonl"), "one\ntwo\n");
  EXPECT_EQ(owner(base / "log/trail.jsonl"), user);

  // An existing file is appended to and keeps its owner.
  test::write_text(base / "rootlog", "r\n");
  {
    UniqueFd fd = open_append_for_user(base / "rootlog", sudo());
    ASSERT_EQ(::write(fd.get(), "s\n", 2), 2);
  }
  EXPECT_EQ(test::read_text(base / "rootlog"), "r\ns\n");
  // Appending must not give away a file that was already there; only creating one does.
  EXPECT_EQ(owner(base / "rootlog"), root);

  // The descriptor forms of the hand-back.
  test::write_text(base / "mine", "m");
  // Changing an owner through a descriptor does not need write access, so read-only is enough.
  UniqueFd fd(::open((base / "mine").c_str(), O_RDONLY | O_CLOEXEC));
  // Root without SUDO_UID or PKEXEC_UID, as in a direct root login: there is no invoking user and
  // the owner must stay.
  give_to_user(fd.get(), Environment({}, 0, dir / "passwd"));  // nobody to hand to
  EXPECT_EQ(owner(base / "mine"), root);
  give_to_user(fd.get(), pkexec());
  EXPECT_EQ(owner(base / "mine"), user);
  // An exception escaping from this call would fail the test, so reaching the end is the check.
  give_to_user(base / "x-missing", sudo());  // never fails
}

TEST_F(UserFiles, OpenDirsAnswersTheFolderItMade) {
  test::TempDir base;
  fs::create_directory(base / "a");
  UniqueFd fd = open_dirs_for_user(base / "a/b/c", sudo());
  ASSERT_TRUE(fd);
  EXPECT_EQ(owner(base / "a"), root);
  EXPECT_EQ(owner(base / "a/b"), user);
  EXPECT_EQ(owner(base / "a/b/c"), user);
  // The descriptor is the folder: files made through it land there.
  UniqueFd f(::openat(fd.get(), "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs::is_regular_file(base / "a/b/c/new"));
  // Without this flag, a program started later would inherit the open folder.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // An existing folder, and a planted link on the way.
  EXPECT_TRUE(open_dirs_for_user(base / "a", sudo()));
  fs::create_symlink(base / "a", base / "planted");
  // lchown changes the link itself; chown would follow it and give away the folder a.
  ASSERT_EQ(::lchown((base / "planted").c_str(), kUid, kGid), 0);
  EXPECT_EQ(test::error_of([&] { open_dirs_for_user(base / "planted/x", sudo()); }),
            "erro de E/S: Too many levels of symbolic links (os error 40)");
  // The refusal has to come before anything is made behind the link.
  EXPECT_FALSE(fs::exists(base / "a/x"));
}

// Where a folder would be made, found without making anything: making it
// afterwards makes exactly that folder.
TEST_F(UserFiles, FolderToMakeIsWhereMakingGoesAndMakesNothing) {
  struct Case {
    const char* name;
    const char* dir;        // below the test's folder
    const char* existing;   // the nearest existing folder, below it
    const char* missing;    // what is still to make there
    const char* error;      // "" when the walk succeeds
  };
  // The table keeps a pointer into this string, so it must outlive the cases.
  const std::string eloop = "erro de E/S: Too many levels of symbolic links (os error 40)";
  // The missing part is worked out without touching the disk. In a/x/./../y the '..' cancels x,
  // which leaves y below a; in a/x/../../z the second '..' climbs out of a, so z goes directly in
  // the base. atalho points to a/alvo, which does not exist, so alvo itself becomes part of what
  // is missing. The cases share one tree and each successful one makes its folder, so a new case
  // must not count as missing something an earlier one made.
  const Case cases[] = {
      {"an existing folder", "a", "a", "", ""},
      {"missing folders below an existing one", "a/b/c", "a", "b/c", ""},
      {"'.' and '..' among the missing ones", "a/x/./../y", "a", "y", ""},
      {"'..' back above the missing ones", "a/x/../../z", "", "z", ""},
      {"a root's link to a folder", "ponte/n", "a", "n", ""},
      {"a root's link that leads nowhere yet", "atalho/n", "a", "alvo/n", ""},
      {"a relative one", "relativo", "a", "outro", ""},
      {"below a file", "arquivo/n", "", "", "erro de E/S: Not a directory (os error 20)"},
      {"through another user's link", "plantado/n", "", "", eloop.c_str()},
  };
  test::TempDir tmp;
  // The paths read from /proc/self/fd below have their links resolved. If the temporary folder
  // were reached through a link, they would not match an unresolved base.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directory(base / "a");
  fs::create_symlink(base / "a", base / "ponte");
  fs::create_symlink(base / "a/alvo", base / "atalho");
  // A relative target is taken from the folder that holds the link, so this one means a/outro
  // under the base.
  fs::create_symlink("a/outro", base / "relativo");
  test::write_text(base / "arquivo", "x");
  fs::create_symlink(base / "a", base / "plantado");
  ASSERT_EQ(::lchown((base / "plantado").c_str(), kUid, kGid), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = listing(base);
    // listing sees one level only, so the inside of a needs its own snapshot.
    const auto inside = listing(base / "a");
    FolderToMake where;
    EXPECT_EQ(test::error_of([&] { where = folder_to_make(base / c.dir, sudo()); }), c.error);
    EXPECT_EQ(listing(base), before);
    EXPECT_EQ(listing(base / "a"), inside);
    if (*c.error) continue;
    const fs::path existing = std::string(c.existing).empty() ? base : base / c.existing;
    // The kernel shows an open descriptor as a link to its path, which tells which folder was
    // really opened, whatever path led there.
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(where.existing.get())), existing);
    EXPECT_EQ(where.missing, fs::path(c.missing));
    // Making it makes that very folder.
    UniqueFd made = open_dirs_for_user(base / c.dir, sudo());
    // Joining an empty path would add a trailing slash, and a path such as a/ does not compare
    // equal to a, hence the separate branch.
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(made.get())),
              where.missing.empty() ? existing : existing / where.missing);
  }
}

TEST_F(UserFiles, FifosNeverBlock) {
  test::TempDir base;
  // Nobody opens the other end of this FIFO, so an ordinary blocking open would hang the test.
  // Error 6 is what Linux gives a non-blocking open for writing when there is no reader.
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(test::error_of([&] { open_for_reading(base / "fifo", sudo()); }), "erro de E/S: Invalid argument (os error 22)");
  EXPECT_EQ(test::error_of([&] { open_append_for_user(base / "fifo", sudo()); }),
            "erro de E/S: No such device or address (os error 6)");
}

// Links planted in a folder the user can write: none redirects a write, a
// creation or an ownership change outside it.
TEST_F(UserFiles, PlantedSymbolicLinksAreNotFollowed) {
  struct Case {
    const char* name;
    // Plants links in cfg (the user's folder) pointing into out (root's).
    std::function<void(const fs::path& cfg, const fs::path& out)> plant;
    std::function<void(const fs::path& cfg, const Environment& env)> call;
    const char* error;  // "" when the call succeeds
    std::function<void(const fs::path& cfg)> check;
  };
  // by serves as both uid and gid of the link. The owner matters, since the cases expect links of
  // kUid to be refused and links of 0 to be followed on the way to a file.
  auto link = [](const fs::path& target, const fs::path& at, uid_t by) {
    fs::create_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), by, by), 0);
  };
  const std::string eloop = "erro de E/S: Too many levels of symbolic links (os error 40)";
  // For the last name in a path the outcome depends on the operation: replacing swaps the link for
  // a real file, creating finds the name taken even if the link dangles, and appending or reading
  // refuses a user's link. A user's link used as a folder on the way is refused throughout.
  // give_to_user reports no error in that case, so only the checks on out/victim after the call
  // show that it did nothing.
  std::vector<Case> cases = {
      {"replace a file that is a link: the link is replaced",
       [&](auto& cfg, auto& out) { link(out / "victim", cfg / "settings.json", kUid); },
       [](auto& cfg, auto& env) { write_file_for_user(cfg / "settings.json", "{}", env); }, "",
       [&](auto& cfg) {
         EXPECT_FALSE(fs::is_symlink(cfg / "settings.json"));
         EXPECT_EQ(test::read_text(cfg / "settings.json"), "{}");
         EXPECT_EQ(owner(cfg / "settings.json"), user);
       }},
      {"new file over a link", [&](auto& cfg, auto& out) { link(out / "victim", cfg / "disk.raw", kUid); },
       [](auto& cfg, auto& env) { create_new_file_for_user(cfg / "disk.raw", 0666, env); },
       "erro de E/S: File exists (os error 17)", [](auto&) {}},
      {"new file over a dangling link", [&](auto& cfg, auto& out) { link(out / "planted", cfg / "disk.raw", kUid); },
       [](auto& cfg, auto& env) { create_new_file_for_user(cfg / "disk.raw", 0666, env); },
       "erro de E/S: File exists (os error 17)", [](auto&) {}},
      {"append through a link", [&](auto& cfg, auto& out) { link(out / "victim", cfg / "auditoria.jsonl", kUid); },
       [](auto& cfg, auto& env) { open_append_for_user(cfg / "auditoria.jsonl", env); }, eloop.c_str(),
       [](auto&) {}},
      {"folders through a user's folder link", [&](auto& cfg, auto& out) { link(out, cfg / "sessoes", kUid); },
       [](auto& cfg, auto& env) { create_dirs_for_user(cfg / "sessoes/a/b", env); }, eloop.c_str(), [](auto&) {}},
      {"file through a user's folder link", [&](auto& cfg, auto& out) { link(out, cfg / "sessoes", kUid); },
       [](auto& cfg, auto& env) { write_file_for_user(cfg / "sessoes/s.json", "s", env); }, eloop.c_str(),
       [](auto&) {}},
      {"new file through a user's relative folder link",
       [&](auto& cfg, auto& out) { link(fs::relative(out, cfg), cfg / "img", kUid); },
       [](auto& cfg, auto& env) { create_new_file_for_user(cfg / "img/new.raw", 0666, env); }, eloop.c_str(),
       [](auto&) {}},
      {"read through a user's link", [&](auto& cfg, auto& out) { link(out / "victim", cfg / "assinatura.key", kUid); },
       [](auto& cfg, auto& env) { open_for_reading(cfg / "assinatura.key", env); }, eloop.c_str(), [](auto&) {}},
      {"hand back a link: only the link changes",
       [&](auto& cfg, auto& out) { link(out / "victim", cfg / "l", 0); },
       [](auto& cfg, auto& env) { give_to_user(cfg / "l", env); }, "",
       [&](auto& cfg) { EXPECT_EQ(owner(cfg / "l"), user); }},
      {"hand back through a user's folder link", [&](auto& cfg, auto& out) { link(out, cfg / "d", kUid); },
       [](auto& cfg, auto& env) { give_to_user(cfg / "d/victim", env); }, "", [](auto&) {}},
      {"a root-owned folder link is followed",
       [&](auto& cfg, auto& out) {
         // Made while planting, before the listing of out is taken, so sub is in both listings.
         // The file written inside it lies one level deeper and does not show.
         fs::create_directory(out / "sub");
         link(out / "sub", cfg / "trusted", 0);
       },
       [](auto& cfg, auto& env) {
         write_file_for_user(cfg / "trusted/f", "ok", env);
         UniqueFd fd = open_for_reading(cfg / "trusted/f", env);
       },
       "",
       [&](auto& cfg) {
         EXPECT_EQ(test::read_text(cfg / "trusted/f"), "ok");
         EXPECT_EQ(owner(cfg / "trusted/f"), user);
       }},
      {"a root-owned file link is read", [&](auto& cfg, auto& out) { link(out / "victim", cfg / "k", 0); },
       [](auto& cfg, auto& env) {
         UniqueFd fd = open_for_reading(cfg / "k", env);
         char c;
         ASSERT_EQ(::read(fd.get(), &c, 1), 1);
         // The first letter of "victim contents", which shows that the descriptor leads to the
         // link's target.
         EXPECT_EQ(c, 'v');
       },
       "", [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir base;
    fs::path cfg = base / "cfg", out = base / "out";
    fs::create_directory(cfg);
    fs::create_directory(out);
    // cfg belongs to the user, as a folder in which he could plant links himself, while out stays
    // root's.
    ASSERT_EQ(::chown(cfg.c_str(), kUid, kGid), 0);
    test::write_text(out / "victim", "victim contents");
    ASSERT_EQ(::chmod((out / "victim").c_str(), 0600), 0);
    c.plant(cfg, out);
    // Taken after planting, because one case adds a folder to out at that point.
    auto out_before = listing(out);
    Environment env = sudo();
    EXPECT_EQ(test::error_of([&] { c.call(cfg, env); }), c.error);
    c.check(cfg);
    // Nothing outside the user's folder was written, created or handed over
    // (apart from the trusted link case, which writes inside out/sub).
    EXPECT_EQ(test::read_text(out / "victim"), "victim contents");
    EXPECT_EQ(owner(out / "victim"), root);
    EXPECT_EQ(perms(out / "victim"), 0600u);
    EXPECT_EQ(owner(out), root);
    EXPECT_EQ(listing(out), out_before);
  }
}

TEST_F(UserFiles, WithoutRootEveryLinkIsTheUsersOwnBusiness) {
  // Not running as root, a link cannot gain anything: it is followed.
  test::TempDir base;
  fs::create_directory(base / "real");
  fs::create_symlink(base / "real", base / "l");
  ASSERT_EQ(::lchown((base / "l").c_str(), kUid, kGid), 0);
  // The same kind of link, owned by 12345, gives ELOOP under sudo(). The file then belongs to 0:0,
  // because the process really is root and no hand-back takes place.
  write_file_for_user(base / "l/f", "x", plain_user());
  EXPECT_EQ(test::read_text(base / "real/f"), "x");
  EXPECT_EQ(owner(base / "real/f"), root);
}

TEST_F(UserFiles, LinkLoopsEnd) {
  test::TempDir base;
  // Both links belong to root, so their ownership is no reason to refuse them. The error has to
  // come from a bound on how many links are followed, without which the walk would go from a to b
  // and back without end.
  fs::create_symlink(base / "b", base / "a");
  fs::create_symlink(base / "a", base / "b");
  EXPECT_EQ(test::error_of([&] { create_dirs_for_user(base / "a/x", sudo()); }),
            "erro de E/S: Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace zelto
