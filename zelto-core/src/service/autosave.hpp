#pragma once
// The autosave thread of a running scan: it writes the job's session now and
// then, and once more when the scan stops running, so that a crash or a lost
// disk costs at most the work since the last save.
//
// Saves come at least 45 s apart, and at least ten times the previous save's
// duration apart, checked every 500 ms; the last one follows the job's leaving
// the running state. A job without a session path is never saved, and a
// failed save ends the thread without a word (a manual save still works).

#include <chrono>
#include <filesystem>
#include <functional>

#include "service/service.hpp"

namespace zelto {

inline constexpr std::chrono::milliseconds kAutosaveCheck{500};
inline constexpr std::chrono::seconds kAutosaveInterval{45};

// What the loop needs of the world; tests put a clock, a sleep and a save of
// their own here.
struct AutosaveWorld {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Writes the session; throws on failure.
  std::function<void(Job&, const std::filesystem::path&)> save;
};

// The real clock, sleep and save_session.
AutosaveWorld system_autosave_world();

// The thread body: runs until its final save, a failed save, or a job
// without a session path.
void autosave_loop(const JobPtr& job, const AutosaveWorld& world);

// autosave_loop on a detached thread of its own (nothing when no thread can
// be started: the scan goes on unsaved, as after a failed save).
void autosave_thread(const JobPtr& job);

}  // namespace zelto
