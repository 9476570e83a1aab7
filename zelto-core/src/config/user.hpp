#pragma once
// The person behind an elevated run, and where their configuration lives.
//
// Reading raw disks needs root, so the program usually runs through sudo or
// pkexec. Everything it writes on the user's behalf must still belong to the
// person who started it, and its configuration must sit in that person's
// folder, not root's. Nothing here is cached: every call reads the
// environment and the password file again, so any thread may call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/environment.hpp"

namespace zelto {

struct InvokingUser {
  std::string name;
  std::filesystem::path home;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const InvokingUser&) const = default;
};

// An unsigned 32-bit decimal number with an optional leading "+"; no value for
// anything else (empty, a lone sign, other characters, overflow).
std::optional<uint32_t> parse_id(std::string_view text);

// Looks a user up in the text of a password file: by uid when by_uid is set,
// else by exact name. Lines are split at line feeds (a carriage return before
// one is dropped); lines with fewer than six ":" fields, or whose uid or gid is
// not a number as parse_id takes it, are skipped; the first match wins.
std::optional<InvokingUser> parse_passwd_line(std::string_view passwd, bool by_uid, uint32_t uid,
                                              std::string_view name);

// The user who started the program, while it runs with effective user id 0:
// found by SUDO_UID (or, when that is unset, PKEXEC_UID) in the password file,
// else by SUDO_USER's name unless that is "root". A set but malformed SUDO_UID
// stops the uid search (PKEXEC_UID is then not consulted). No value when not
// root, when nobody can be identified, or when the password file is unreadable.
std::optional<InvokingUser> invoking_user(const Environment& env = Environment::process());

// The home folder for file dialogs: the invoking user's, else HOME, else
// USERPROFILE (empty values skipped), else the empty path.
std::filesystem::path home_folder(const Environment& env = Environment::process());

// The configuration folder: ZELTO_CONFIG_DIR when set and not empty, unchanged;
// else user_config_base(home_folder()). Only computes the path; writers create
// it with create_dirs_for_user or write_file_for_user.
std::filesystem::path config_dir(const Environment& env = Environment::process());

// XDG_CONFIG_HOME/zelto when XDG_CONFIG_HOME is set and not empty and neither
// SUDO_USER nor PKEXEC_UID is set (root's XDG folder must not win over the
// invoking user's); otherwise home/.config/zelto.
std::filesystem::path user_config_base(const std::filesystem::path& home,
                                       const Environment& env = Environment::process());

}  // namespace zelto
