#pragma once
// What the user and configuration helpers read of the process: environment
// variables, the effective user id and the password database. The process's
// own view is the default everywhere; tests hand in a made-up one, so nothing
// has to change the real environment.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

class Environment {
 public:
  // The running process: getenv, geteuid and /etc/passwd.
  static const Environment& process();

  // A fixed set of variables, an effective user id and a password file.
  Environment(std::map<std::string, std::string> vars, uint32_t euid,
              std::filesystem::path passwd_path = "/etc/passwd");

  // The variable's value; no value when it is unset or not valid UTF-8 (a
  // value that is not text counts as unset). An empty value is a value.
  std::optional<std::string> var(std::string_view name) const;
  // As var, but an empty value counts as unset too.
  std::optional<std::string> nonempty_var(std::string_view name) const;

  uint32_t euid() const;
  const std::filesystem::path& passwd_path() const { return passwd_path_; }

 private:
  Environment() = default;
  bool real_ = true;
  std::map<std::string, std::string, std::less<>> vars_;
  uint32_t euid_ = 0;
  std::filesystem::path passwd_path_ = "/etc/passwd";
};

}  // namespace zelto
