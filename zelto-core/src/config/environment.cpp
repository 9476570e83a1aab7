/*
 * Answers lookups of variables and of the effective user id from one of two sources, picked by
 * real_: the live process, or the values handed to the public constructor. Both sources share the
 * UTF-8 check in var, and nonempty_var builds on var.
 */
#include "config/environment.hpp"

#include <unistd.h>

#include <cstdlib>

#include "text/utf8.hpp"

namespace zelto {

const Environment& Environment::process() {
  // Built on first use through the private default constructor, which leaves real_ true.
  static const Environment env;
  return env;
}

Environment::Environment(std::map<std::string, std::string> vars, uint32_t euid, std::filesystem::path passwd_path)
    : real_(false), vars_(vars.begin(), vars.end()), euid_(euid), passwd_path_(std::move(passwd_path)) {}

std::optional<std::string> Environment::var(std::string_view name) const {
  std::optional<std::string> value;
  if (real_) {
    // getenv is safe here: the core never sets variables once threads run.
    if (const char* v = std::getenv(std::string(name).c_str())) value = v;
  } else if (auto it = vars_.find(name); it != vars_.end()) {
    value = it->second;
  }
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> Environment::nonempty_var(std::string_view name) const {
  auto v = var(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

uint32_t Environment::euid() const { return real_ ? static_cast<uint32_t>(::geteuid()) : euid_; }

}  // namespace zelto
