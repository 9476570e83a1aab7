#pragma once
// Creating files and folders on the invoking user's behalf, and handing them
// back to that user while the program runs as root.
//
// Everything the program writes (recovered files, images and their map files,
// reports, exports, sessions, settings, the audit trail, signature files) goes
// through these calls. Running as root inside folders the user can write, a
// planted symbolic link must never redirect a write or an ownership change:
//
//  - paths are resolved one component at a time from "/" (or the working
//    folder); a symbolic link on the way is followed only when it cannot have
//    been planted by someone else: owned by root, or any link at all while the
//    program does not run as root. Any other link fails with ELOOP;
//  - files are created with O_CREAT | O_EXCL | O_NOFOLLOW, replaced through a
//    new temporary file renamed over the old name (a link there is replaced,
//    never followed), and handed back with fchown on the open descriptor;
//  - missing folders are made with mkdirat beside the open parent and handed
//    back through their own descriptors.
//
// Ownership changes never fail an operation: a file that cannot be handed back
// stays root's. Creation and write failures are thrown as the I/O CoreError of
// the system call ("erro de E/S: {text} (os error {n})").
//
// Every call takes the Environment to read (the process's by default), so
// tests can stand in another invoking user and password file.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/environment.hpp"

namespace zelto {

class CoreError;

// An owned file descriptor, closed at destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte to `fd`, retrying short writes and interruptions. A
// failure is the system's error; a write that takes nothing is EIO.
void write_all(int fd, std::span<const uint8_t> bytes);
void write_all(int fd, std::string_view text);

// `prefix` followed by 16 random hexadecimal digits: the name of a file
// written before it is renamed into place.
std::string temp_name(std::string_view prefix);

// Hands an open file or folder to the invoking user: owner and group become
// theirs (fchown on the descriptor; O_PATH descriptors work too). No effect
// when there is no invoking user; a failure is ignored.
void give_to_user(int fd, const Environment& env = Environment::process());

// The same for a path, without following a symbolic link at the path (a link
// there is itself handed over, its target never). A path that cannot be
// resolved safely is left alone. Prefer the descriptor form for what you
// create yourself: a path may be swapped between creation and hand-back.
void give_to_user(const std::filesystem::path& path, const Environment& env = Environment::process());

// Creates the folder and every missing parent (mode `mode`, 0777 by default,
// before the umask) and, after all were made, hands each created folder to the
// invoking user, outermost first. Existing folders are left as they are; when
// everything exists nothing is handed over. On failure nothing is handed over.
void create_dirs_for_user(const std::filesystem::path& dir, const Environment& env = Environment::process(),
                          mode_t mode = 0777);

// As create_dirs_for_user, and answers a descriptor of the folder (O_PATH), so
// that files can then be made, renamed and removed inside it with the *at
// calls without the path being resolved again.
UniqueFd open_dirs_for_user(const std::filesystem::path& dir, const Environment& env = Environment::process());

// Where create_dirs_for_user would make `dir`, found by the same walk (links
// followed by the same rule) while nothing is made: the nearest existing
// folder (O_PATH) and the components still missing below it, "." and ".."
// among them resolved (empty when `dir` exists). Fails as the walk would:
// ENOTDIR below a file, ELOOP for a link that is not followed.
struct FolderToMake {
  UniqueFd existing;
  std::filesystem::path missing;
};
FolderToMake folder_to_make(const std::filesystem::path& dir, const Environment& env = Environment::process());

// Creates a new file (the call fails with EEXIST when anything, a link
// included, already has the name), after making its missing parent folders
// with create_dirs_for_user, and hands it to the invoking user at once. The
// descriptor is open for reading and writing. For image files and other
// evidence that must never overwrite something.
UniqueFd create_new_file_for_user(const std::filesystem::path& path, mode_t mode = 0666,
                                  const Environment& env = Environment::process());
// What the examiner reads when create_new_file_for_user failed: "não foi
// possível criar {path}: {reason}", followed by " (o arquivo não pode
// existir)" only when the name was already taken; any other failure (a
// folder that cannot be made, no permission) says nothing of existing.
std::string create_new_failure_text(const std::filesystem::path& path, const CoreError& e);

// Writes a whole file, creating it or replacing what has the name (a file or
// a link; never a folder), after making its missing parent folders with
// create_dirs_for_user. The bytes go to a new temporary file in the same
// folder (mode `mode`, 0666 by default, before the umask), which is handed to
// the invoking user, flushed to the disk and renamed over the name, so readers
// see the old or the new contents, never a mix; a failed write removes it.
// Each call has a temporary name of its own, so two writers of one name never
// share one. A bare file name is written in the working folder.
void write_file_for_user(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         const Environment& env = Environment::process(), mode_t mode = 0666);
void write_file_for_user(const std::filesystem::path& path, std::string_view text,
                         const Environment& env = Environment::process(), mode_t mode = 0666);
// The same for a file too large to hold whole: `produce` hands its bytes, in
// pieces, to the sink it is given. What `produce` throws removes the
// temporary file and goes on to the caller; so does a failed write, with its
// reason. The bytes are gathered into blocks of a few mebibytes that a thread
// of the call writes while `produce` goes on, straight to the disk where the
// file system allows it (the page cache is neither filled nor pushed out), so
// the flush at the end waits for little. The sink is called on the caller's
// thread only.
using ByteSink = std::function<void(std::span<const uint8_t>)>;
void write_file_for_user(const std::filesystem::path& path, const std::function<void(const ByteSink&)>& produce,
                         const Environment& env = Environment::process(), mode_t mode = 0666);
// As write_file_for_user, but a name already taken (by anything, a link
// included) is never replaced: the call fails with EEXIST and leaves it.
void write_new_file_for_user(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                             const Environment& env = Environment::process(), mode_t mode = 0666);

// Opens a file for appending, creating it (mode 0666 before the umask, parent
// folders as create_dirs_for_user does, handed to the invoking user) when it
// does not exist. A link at the name fails with ELOOP; anything that is not a
// regular file fails with EINVAL. For append-only logs such as the audit trail.
UniqueFd open_append_for_user(const std::filesystem::path& path, const Environment& env = Environment::process());

// The same calls relative to a folder held open (`dir`; an O_PATH descriptor
// is enough), for a writer that checked the folder once and must keep to it
// whatever happens to its path meanwhile. Nothing below `dir` is reached
// through a symbolic link: a link where a folder or a file is expected fails
// (ELOOP, or ENOTDIR for a link or file where a folder should be). `name` is
// one path component (EINVAL otherwise).
//
// open_subdirs_at: walks into the folders `parts` below `dir`, one inside
// the other, making each missing one (0777 before the umask) and handing it
// to the invoking user through its own descriptor; answers an O_PATH
// descriptor of the last (of `dir` itself when `parts` is empty).
UniqueFd open_subdirs_at(int dir, std::span<const std::string> parts, const Environment& env = Environment::process());
// write_file_for_user (replace) or write_new_file_for_user (no replace) of
// the file `name` in `dir`.
void write_file_at(int dir, const std::string& name, std::span<const uint8_t> bytes, bool replace,
                   const Environment& env = Environment::process(), mode_t mode = 0666);
void write_file_at(int dir, const std::string& name, std::string_view text, bool replace,
                   const Environment& env = Environment::process(), mode_t mode = 0666);
// open_append_for_user of the file `name` in `dir`.
UniqueFd open_append_at(int dir, const std::string& name, const Environment& env = Environment::process());

// Opens an existing regular file read-only, following symbolic links (the last
// one included) only under the rule above. Anything that is not a regular file
// fails with EISDIR for a folder and EINVAL otherwise; a FIFO never blocks the
// open. For files of the configuration folder that root reads back.
UniqueFd open_for_reading(const std::filesystem::path& path, const Environment& env = Environment::process());

// The I/O error's text for a path the examiner named that is no regular file.
inline constexpr const char* kNotARegularFileText = "não é um arquivo comum";

// Opens a regular file the examiner named (a session, a key file), read-only,
// links followed. It is looked at before it is opened, so that nothing else
// is ever opened (opening a terminal or a watchdog device is already an act,
// and a FIFO would hold the open), and checked through the descriptor to be
// what was looked at. Throws CoreError: the system's error, or the I/O error
// kNotARegularFileText (invalid data).
UniqueFd open_regular_file(const std::filesystem::path& path);

}  // namespace zelto
