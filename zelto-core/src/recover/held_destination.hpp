#pragma once
// The folder a recovery writes into, held open from the moment it was
// checked until the recovery ends.
//
// Every file, folder, the journal, the manifest and its signature are made
// relative to the held folder (the *at calls, never following a link), so
// renaming the folder during the run, or putting a link where it was, never
// sends a write anywhere else: not into the disk being examined, whatever
// the link points at. The path the examiner gave is looked at again before
// each file; once it no longer names the held folder the run stops, since
// its record would name a folder that is not the one written.
//
// A held folder is also claimed for one recovery at a time: within the
// process by a registry of the folders held (by device and inode), across
// processes by an exclusive flock on the folder itself (released by the
// kernel when a process dies). Two recoveries into one folder at once would
// each write a manifest without the other's files.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/environment.hpp"
#include "config/user_files.hpp"
#include "recover/destination.hpp"

namespace zelto {

class HeldDestination {
 public:
  // Makes the folder with its missing parents (handed to the invoking user),
  // opens it (links on the way followed only as create_dirs_for_user allows)
  // and claims it. Errors: the I/O CoreError of making or opening it; the
  // message destination_busy_text while another recovery holds it.
  static std::shared_ptr<HeldDestination> open(const std::filesystem::path& path,
                                               const Environment& env = Environment::process());
  ~HeldDestination();
  HeldDestination(const HeldDestination&) = delete;
  HeldDestination& operator=(const HeldDestination&) = delete;

  // The held folder: a descriptor for the *at calls (O_RDONLY | O_DIRECTORY).
  int fd() const { return fd_.get(); }
  // The path as given.
  const std::filesystem::path& path() const { return path_; }
  // Whether the path, resolved now (links followed), still names the held
  // folder.
  bool still_named() const;
  // Whether `path`, resolved now (links followed), names the held folder.
  bool is_named_by(const std::filesystem::path& path) const;
  // Where the held folder is now, by the kernel's record of the descriptor;
  // nothing once it was removed.
  std::optional<std::filesystem::path> location() const;

 private:
  HeldDestination() = default;
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool registered_ = false;
};

using HeldDestinationPtr = std::shared_ptr<HeldDestination>;

// check_destination, then the folder opened and claimed (HeldDestination::
// open), then judged once more by where the held folder really is, so that
// a path swapped between the check and the opening is caught: refused like
// check_destination refuses, or destination_changed_text when the path no
// longer names the folder held.
HeldDestinationPtr open_checked_destination(const std::vector<std::string>& sources,
                                            const std::filesystem::path& destination,
                                            const DestinationPaths& paths = {},
                                            const Environment& env = Environment::process());

// "A pasta {path} já está recebendo outra recuperação. Espere ela terminar ou
// escolha outra pasta."
std::string destination_busy_text(const std::filesystem::path& path);

// Why a run stopped when its destination's path no longer names the folder
// held: the path, and where the held folder is now (what was written is
// there), or that it was removed.
std::string destination_changed_text(const std::filesystem::path& path,
                                     const std::optional<std::filesystem::path>& location);
// Why a recovery did not start: the path changed between its check and its
// opening.
std::string destination_swapped_text(const std::filesystem::path& path);

}  // namespace zelto
