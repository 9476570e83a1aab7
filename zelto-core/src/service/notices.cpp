/*
 * Words desktop notices and shows them through notify-send without holding up the job they are
 * about. The hooks set by install_notice_hooks read the notify setting when an event arrives, then
 * call notify, which picks the language and passes the text to notify_desktop on a detached
 * thread. A text that cannot be built, or a program or thread that cannot be started, just means
 * no notice.
 */
#include "service/notices.hpp"

#include <cmath>
#include <system_error>
#include <thread>

#include "service/service.hpp"
#include "service/settings_file.hpp"

namespace zelto {

NoticeText notice_text(const Notice& n, std::string_view lang) {
  const bool en = lang == "en";
  const std::string count = std::to_string(n.count);
  switch (n.kind) {
    case NoticeKind::ScanComplete:
      return {"Zeltó: scan complete", en ? count + " file(s) found in " + n.place + "."
                                         : count + " arquivo(s) encontrados em " + n.place + "."};
    case NoticeKind::RecoveryComplete:
      if (en) return {"Zeltó: recovery complete", count + " file(s) saved to " + n.place};
      return {"Zeltó: recuperação concluída", count + " arquivo(s) salvos em " + n.place};
    case NoticeKind::Disconnected:
      if (en)
        return {"Zeltó: disk disconnected?",
                "The scan was paused without losing anything. Reconnect the disk and continue."};
      return {"Zeltó: disco desconectado?", "A varredura foi pausada sem perder nada. Reconecte o disco e continue."};
  }
  // Reached only by a value outside the enum, which gets an empty title and body.
  return {};
}

bool ran_whole_seconds(double elapsed, uint64_t whole) {
  // The finite test turns away NaN and infinity before the comparison. For a limit of 8, 8.7
  // seconds floors to 8 and passes, while 7.9 floors to 7 and does not.
  return std::isfinite(elapsed) && elapsed >= 0 && std::floor(elapsed) >= static_cast<double>(whole);
}

void notify_desktop(const std::string& title, const std::string& body, const Launcher& launch,
                    const Environment& env) {
  try {
    start_on_desktop("notify-send", {"-a", "Zeltó", "-i", "drive-harddisk", title, body}, launch, env);
  } catch (...) {
    // No notify-send, runuser or notification service: no notice, nothing else.
  }
}

void notify(const Notice& notice, const Launcher& launch, const Environment& env) {
  NoticeText text;
  try {
    text = notice_text(notice, ui_language(env));
  } catch (...) {
    return;
  }
  // The thread gets its own copies of the text, launcher and environment, since it can outlive the
  // references passed in here.
  try {
    // The job may hold its mutex here: the program is started on a thread of
    // the notice's own.
    std::thread([text = std::move(text), launch, env] { notify_desktop(text.title, text.body, launch, env); })
        .detach();
  } catch (const std::system_error&) {
  }
}

namespace {

bool notices_on(const Environment& env) {
  try {
    return settings_get(env).notify;
  } catch (...) {
    // Settings that cannot be read count as notices off, so the error does not reach the job that
    // called the hook.
    return false;
  }
}

}  // namespace

void install_notice_hooks(Service& service, const Environment& env) {
  // Copies, not the service: a hook may run after the service that set it.
  Launcher launch = service.launcher;
  service.scan_hooks.notify_scan_finished = [launch, env](const JobPtr& job, uint64_t found) {
    if (notices_on(env)) notify({NoticeKind::ScanComplete, found, job->target}, launch, env);
  };
  service.scan_hooks.notify_disconnected = [launch, env](const JobPtr&) {
    // The text of this kind uses neither count nor place, hence the zero and the empty string.
    if (notices_on(env)) notify({NoticeKind::Disconnected, 0, {}}, launch, env);
  };
  service.notify_recovery_finished = [launch, env](const JobPtr&, uint64_t recovered, const std::string& destination) {
    if (notices_on(env)) notify({NoticeKind::RecoveryComplete, recovered, destination}, launch, env);
  };
}

}  // namespace zelto
