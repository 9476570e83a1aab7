#pragma once
// A saved scan session: everything needed to show a scan's results again and
// to resume it. The session saver writes one as compact text into a session
// file; the session loader decodes the whole text back and rebuilds a job.
//
// Writing (session_file_to_json) keeps what the examiner typed out of the
// file: the options are written with an empty list of secrets, and with the
// remembered volume keys only when remember_keys is set. The writer does it
// itself, whatever the record holds, so that no saver can forget.
//
// Reading (session_file_from_json) goes through the streaming reader, token
// by token, straight into the records: a session of millions of found files
// is never held as a JSON document. Any fault rejects the whole text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/checkpoint.hpp"
#include "types/found.hpp"
#include "types/layout.hpp"
#include "types/record.hpp"
#include "types/recovery.hpp"
#include "types/scan_options.hpp"

namespace zelto {

struct SessionFile {
  uint32_t version = 1;  // the saver writes kSessionVersion; the loader refuses any other
  std::string target;    // the source path the scan was started on
  ScanOptions options;
  std::vector<Found> found;  // in the job's order
  std::optional<Checkpoint> checkpoint;
  std::optional<DiskLayout> layout;
  std::vector<std::string> warnings;
  bool done = false;  // the scan had run to its end
  std::vector<RecoverReport> recoveries;  // in the order they ran
  std::optional<int64_t> started_unix;    // the scan job's start, Unix seconds
  std::optional<std::string> fingerprint;  // the source's fingerprint, hex
  std::optional<std::string> source_path;  // the source read now (differs from target after a relink)
  std::optional<double> elapsed;           // seconds the scan had run when saved
  bool operator==(const SessionFile&) const = default;
};

// The options as a session stores them, and its found list as it is read
// (defined in session.cpp).
struct StoredScanOptions;
struct StoredFoundList;

template <>
struct Record<SessionFile> {
  static constexpr std::string_view expecting = "struct SessionFile";
  static constexpr auto fields = std::tuple{
      field("version", &SessionFile::version),
      field("target", &SessionFile::target),
      field<StoredScanOptions>("options", &SessionFile::options),
      field<StoredFoundList>("found", &SessionFile::found),
      field("checkpoint", &SessionFile::checkpoint),
      field("layout", &SessionFile::layout),
      field("warnings", &SessionFile::warnings),
      field("done", &SessionFile::done),
      field("recoveries", &SessionFile::recoveries).or_default(),
      field("started_unix", &SessionFile::started_unix).or_default(),
      field("fingerprint", &SessionFile::fingerprint).or_default(),
      field("source_path", &SessionFile::source_path).or_default(),
      field("elapsed", &SessionFile::elapsed).or_default(),
  };
};

// Appends the session's compact text to `out`: no secret, remembered keys
// only when remember_keys is set.
void session_file_to_json(const SessionFile& session, std::string& out);
// Hands a session's found files to its writer, a piece at a time: called
// over and over until it answers false, each call gives the next files (maybe
// none) to `put`, in order. A saver feeds the files of a live job this way,
// each piece under the job's lock, instead of copying the list first; the
// writer takes room for the text between calls, so that the text is never
// moved while the feeder holds its lock.
using FoundFeed = std::function<bool(const std::function<void(const Found&)>& put)>;
// session_file_to_json with the found list taken from `feed` (session.found
// is not written); `count` is about how many files it gives (room is taken
// for them in advance).
void session_file_to_json(const SessionFile& session, size_t count, const FoundFeed& feed, std::string& out);
// The same, with the text handed to `sink` in blocks as it is written
// instead of appended to a string: a session of millions of files is
// hundreds of mebibytes of text, which need not be held at once. A block is
// handed between calls of `feed` only (never while a feeder may hold its
// lock), once it has grown to `block` bytes, and at the end.
using TextSink = std::function<void(std::string_view)>;
void session_file_to_json(const SessionFile& session, const FoundFeed& feed, const TextSink& sink,
                          size_t block = size_t{1} << 20);
// Decodes a whole session text; only whitespace may follow the record.
// Throws CoreError::json with the message and its position.
SessionFile session_file_from_json(std::string_view text);

// The one version of the session file this program writes and reads.
inline constexpr uint32_t kSessionVersion = 1;

// What makes a decoded session unusable, as a text for the examiner: a
// version this program does not know (its fields may mean something else),
// or two found files sharing an id (a file is chosen, shown and recovered by
// its id, so one of them would silently stand for the other). No value when
// the session is sound.
std::optional<std::string> session_file_fault(const SessionFile& session);

}  // namespace zelto
