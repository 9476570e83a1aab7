#pragma once
// The user's preferences on disk: "settings.json" in the configuration
// folder. Nothing is kept in memory: each reader loads the file again, so the
// interface's last save is what a finishing job sees.

#include <string>

#include "config/environment.hpp"
#include "types/settings.hpp"

namespace zelto {

// The stored settings. Never fails: a missing, unreadable or damaged file
// (bad JSON, a wrongly typed value, a key given twice, text after the object)
// gives the defaults for every key, and is left on disk as it is.
Settings settings_get(const Environment& env = Environment::process());

// Writes the settings file whole (a new file renamed over the old one, made
// and handed back to the invoking user, missing folders too). Throws the I/O
// CoreError of a failed write.
void settings_set(const Settings& settings, const Environment& env = Environment::process());

// "pt" or "en": the language of the core's own desktop texts. The language
// the interface last showed when it is exactly "pt" or "en", else the user's
// choice when it is, else the first of LC_ALL, LC_MESSAGES and LANG that is
// set (an empty value counts as set): "pt" when it begins with "pt" in any
// letter case, else "en"; "en" when none is set.
std::string ui_language(const Environment& env = Environment::process());

}  // namespace zelto
