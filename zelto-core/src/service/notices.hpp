#pragma once
// Desktop notices: a finished scan, a finished recovery and a scan paused
// because its disk stopped answering are announced through notify-send, in
// the interface's language, as the user who started the program when it runs
// elevated. A notice never blocks or fails the job that sends it.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/environment.hpp"
#include "service/desktop.hpp"

namespace zelto {

class Service;

enum class NoticeKind : uint8_t { ScanComplete, RecoveryComplete, Disconnected };

struct Notice {
  NoticeKind kind = NoticeKind::ScanComplete;
  uint64_t count = 0;  // found or recovered files
  std::string place;   // the scanned source, or the recovery's destination
};

struct NoticeText {
  std::string title;
  std::string body;
  bool operator==(const NoticeText&) const = default;
};

// The title and body in `lang` ("en", else Portuguese). The scan title is
// the same English text in both languages.
NoticeText notice_text(const Notice& notice, std::string_view lang);

// Whether a job that ran `elapsed` seconds ran at least `whole` whole
// seconds (19.9 s is not 20).
bool ran_whole_seconds(double elapsed, uint64_t whole);

// Scans announce themselves after this many whole seconds, recoveries after
// this many.
inline constexpr uint64_t kScanNoticeSeconds = 20;
inline constexpr uint64_t kRecoveryNoticeSeconds = 8;

// Chooses the language (ui_language), builds the texts and hands them to
// notify_desktop on a detached thread of their own; returns at once. Does not
// look at the notify setting: its callers do.
void notify(const Notice& notice, const Launcher& launch = system_launcher(),
            const Environment& env = Environment::process());

// notify-send -a Zeltó -i drive-harddisk TITLE BODY, through desktop_command
// (as the invoking user when elevated). A failure to start it is ignored.
void notify_desktop(const std::string& title, const std::string& body, const Launcher& launch,
                    const Environment& env = Environment::process());

// Fills the service's notice hooks: each sends its notice when the notify
// setting, read at that moment (through `env`), is on. Set the service's
// launcher first: the hooks keep a copy of it.
void install_notice_hooks(Service& service, const Environment& env = Environment::process());

}  // namespace zelto
