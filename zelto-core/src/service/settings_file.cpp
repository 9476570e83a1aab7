/*
 * Loads and stores the preferences, and picks the language of the core's own texts. settings_get
 * runs the file through read_settings_text and settings_from_json, and a CoreError from either
 * step ends in default Settings, while settings_set lets a write error reach its caller.
 * ui_language builds on settings_get and turns to the environment only when neither stored
 * language is usable.
 */
#include "service/settings_file.hpp"

#include <unistd.h>

#include <cerrno>

#include "limits.hpp"
#include "config/user.hpp"
#include "config/user_files.hpp"
#include "error/core_error.hpp"

namespace zelto {

namespace {

std::filesystem::path settings_path(const Environment& env) { return config_dir(env) / "settings.json"; }

// The whole file, or no value when it cannot be read or is too large.
std::optional<std::string> read_settings_text(const std::filesystem::path& path, const Environment& env) {
  try {
    UniqueFd fd = open_for_reading(path, env);
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return text;
      // Tested before the append, so the text never grows past the limit; a file of exactly that
      // size is still accepted.
      if (text.size() + static_cast<size_t>(n) > limits::kMaxSettingsFile) return std::nullopt;
      text.append(buf, static_cast<size_t>(n));
    }
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

bool is_pt_or_en(const std::string& s) { return s == "pt" || s == "en"; }

}  // namespace

Settings settings_get(const Environment& env) {
  auto text = read_settings_text(settings_path(env), env);
  if (!text) return Settings{};
  // The record in either form: an object, or its fields in order as an array.
  try {
    return settings_from_json(*text);
  } catch (const CoreError&) {
    return Settings{};
  }
}

void settings_set(const Settings& settings, const Environment& env) {
  write_file_for_user(settings_path(env), settings_to_json(settings), env);
}

std::string ui_language(const Environment& env) {
  Settings s = settings_get(env);
  if (s.ui_lang && is_pt_or_en(*s.ui_lang)) return *s.ui_lang;
  if (is_pt_or_en(s.lang)) return s.lang;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env.var(name);
    if (!value) continue;
    // OR with 0x20 folds ASCII capitals: 'P' (0x50) becomes 'p' (0x70), so "PT_BR" matches. The
    // length test comes first because the value may be empty.
    const bool pt = value->size() >= 2 && (((*value)[0] | 0x20) == 'p') && (((*value)[1] | 0x20) == 't');
    // The first variable that is set decides: LC_ALL="C" gives "en" even when LANG is "pt_BR".
    return pt ? "pt" : "en";
  }
  return "en";
}

}  // namespace zelto
