#pragma once
// Turning a path into one shared ByteSource, whatever lies behind it, and the
// short identity by which a saved session recognises its disk again. Opening
// sits above the image readers (EWF and the others), which build on the byte
// sources themselves.

#include <optional>
#include <string>
#include <vector>

#include "source/byte_source.hpp"

namespace zelto {

// What the first bytes of a file say it is.
enum class ContainerKind { None, Aff4, Ewf };

// Decides on the first (up to 96) bytes of a file only; the name plays no part.
ContainerKind detect_container(ByteSpan head);

struct OpenOptions {
  // Open an image that holds less than it describes (an EWF set with a
  // segment missing) as far as it goes, instead of refusing it. Only on the
  // examiner's explicit request: what it reads is not the whole disk.
  bool allow_incomplete = false;
};

// Opens a device, raw image or disk image read-only. Throws CoreError (I/O):
// the open error unchanged, or an image reader's error as invalid data.
SourcePtr open_source(const std::string& path, const OpenOptions& options = {});

// The files and devices that reading `path` as a source reads: `path` first,
// then, as the last open_source of it in this process found them, the files
// opened with it (the parents and extents of a virtual disk, the other
// segments of an image set). Just `path` when it was never opened.
std::vector<std::string> files_read_with(const std::string& path);

// The warning of a source opened incomplete (OpenOptions::allow_incomplete):
// every job on it carries it, and no hash of it stands for the image's.
std::optional<std::string> incomplete_source_warning(const ByteSource& src);

// The digests of the disk that an image stores beside it (an E01 set's MD5
// and SHA-1, as the acquiring tool computed them), lower-case hex, each empty
// when not stored. Nothing for a source that stores none.
struct StoredDigests {
  std::string md5, sha1;
};
std::optional<StoredDigests> stored_source_digests(const ByteSource& src);

// SHA-256 over the size (u64 little-endian), the first min(size, 1 MiB) bytes
// and, above 2 MiB, the last 1 MiB; lower-case hex. No value when a read fails.
std::optional<std::string> source_fingerprint(const ByteSource& src);

}  // namespace zelto
