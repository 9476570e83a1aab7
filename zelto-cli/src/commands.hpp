#pragma once
// The examiner's commands of the `zelto` program, beside `serve`:
//
//   zelto audit --verify [FILE]   verifies the audit trail (the configuration
//                                 folder's own, or FILE)
//   zelto hash SOURCE             MD5, SHA-1 and SHA-256 of a disk or image
//   zelto image SOURCE DEST ...   a forensic image (raw, E01, AFF4) with its
//                                 map file and hashes
//
// hash and image run the very jobs the interface starts (hash_start,
// image_start): the same opening of the source, read-only; the same
// refusal of a destination on the source's disk; the same audit entries;
// files handed to the invoking user under sudo. Progress goes to standard
// error as one line updated in place, only when standard error is a
// terminal; results go to standard output. Ctrl+C stops a job the way the
// interface's "Parar" does (an image keeps what it wrote and its map file
// says it was cancelled).
//
// Their texts, and serve's, are English when the locale says English
// (cli_language.hpp), else Portuguese.
//
// Exit status: 0 done (for audit: the trail is intact); 1 the work failed
// (for audit: the trail is broken); 2 a usage error, or a trail that cannot
// be read; 130 stopped by Ctrl+C.

#include <optional>
#include <string>
#include <vector>

namespace zelto::cli {

// Whether `name` is one of these commands.
bool is_command(const std::string& name);

// Runs the command `name` with the arguments after it; answers the exit
// status. Writes to standard output and standard error only.
int run_command(const std::string& name, const std::vector<std::string>& args);

// The program's usage lines, every command included.
const char* program_usage();

// The arguments of `zelto serve` or `zelto ui` (`name`): the port to listen
// on (0: any free one), or the exit status when the command ends here (its
// help printed, or a usage error).
struct ServeStart {
  int port = 0;
  std::optional<int> exit_status;
};
ServeStart serve_arguments(const std::string& name, const std::vector<std::string>& args);

}  // namespace zelto::cli
