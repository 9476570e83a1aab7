#pragma once
// Writing one found file out as a new file of its own, hashed on the way.
//
// The bytes go to a hidden temporary file beside the final name and only a
// complete copy is renamed to that name (never over anything already there),
// so a failure, a full disk or a vanished source never leaves a cut file under
// the name of the found file: the temporary file is removed instead. Running
// as root, nothing is created through a planted link and the file belongs to
// the invoking user from the moment it exists.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "hash/multi_hasher.hpp"
#include "source/byte_source.hpp"
#include "types/found.hpp"

namespace zelto {

// Bytes moved per read, hash update and write.
inline constexpr size_t kRecoverStep = 1u << 20;
// Files from this size on are read a block ahead of the writing and hashing,
// in blocks of this size: a volume that decrypts what it reads spreads a
// block's sectors over a few cores, and the next block is read (and
// decrypted) while this one is written and hashed.
inline constexpr uint64_t kRecoverReadAheadFrom = 8u << 20;
inline constexpr size_t kRecoverReadAheadBlock = 4u << 20;

// The temporary file of a copy in progress is this prefix and 16 lower-case
// hexadecimal digits. The copy holds an exclusive flock on it until it has its
// final name, so that a file of this name without the lock is the leftover of
// a copy that was killed.
inline constexpr std::string_view kPartialPrefix = ".zelto-parcial-";

// What is written, by the kind of data location:
//  - resident bytes: all of them, whatever the size says;
//  - extents: in order, up to the found file's size (shorter when the runs
//    cover less); sparse runs as zeros;
//  - pieces: all of them in order (literal bytes, runs, zeros, inflated
//    packed runs), whatever the size says.
// Missing parent folders are made for the invoking user. A modified time above
// 0 becomes the file's modification time (access time untouched; a failure
// there is ignored).
//
// Errors: the name is taken (EEXIST, nothing is read), the file cannot be
// created or written (I/O), the source's own read error, "leitura além do fim
// da origem" when a run reaches past the source's end, or the error of a
// packed run that does not inflate.
HashDigests write_recovered_file(const ByteSource& source, const Found& found, const std::filesystem::path& path,
                                 const Environment& env = Environment::process());

// The same into the folder held open as `dir` (O_PATH is enough), under the
// one path component `name` (EINVAL otherwise): for a writer that keeps to
// the folder it checked, whatever happens to its path.
HashDigests write_recovered_file_at(const ByteSource& source, const Found& found, int dir, const std::string& name,
                                    const Environment& env = Environment::process());

// Removes from the folder `dir` (a descriptor, O_PATH is enough) the
// leftover temporary files of killed copies: regular files with the
// temporary name (never a link, a folder or anything else) that no running
// copy holds. Answers how many were removed. Where the file system takes no
// locks nothing is removed.
uint64_t remove_partial_leftovers(int dir);

}  // namespace zelto
