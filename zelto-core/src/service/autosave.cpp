/*
 * Keeps a job's session on disk by saving it in a loop that runs on a detached thread. The loop
 * takes its clock, sleep and save from the world it is given and carries two values from round to
 * round: when the last save ended and how long to wait after it.
 */
#include "service/autosave.hpp"
#include "service/job_runner.hpp"

#include <exception>
#include <thread>

#include "service/sessions.hpp"

namespace zelto {

AutosaveWorld system_autosave_world() {
  return AutosaveWorld{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [](Job& job, const std::filesystem::path& path) { save_session(job, path); },
  };
}

void autosave_loop(const JobPtr& job, const AutosaveWorld& world) {
  using Clock = std::chrono::steady_clock;
  Clock::duration interval = kAutosaveInterval;
  Clock::time_point last = world.now();
  for (;;) {
    world.sleep(kAutosaveCheck);
    JobState state;
    {
      std::lock_guard lk(job->mutex);
      state = job->state.load();
    }
    // One reading decides both the save and the return below, so a job that stops during a save
    // still gets one more.
    const bool running = state == JobState::Running;
    if (running && world.now() - last < interval) continue;
    const std::optional<std::string> path = job->session_path.get();
    if (!path) return;
    const Clock::time_point t0 = world.now();
    try {
      world.save(*job, *path);
    } catch (...) {
      return;  // silently: later saves of this run would fail alike
    }
    const Clock::time_point t1 = world.now();
    const Clock::duration took = t1 > t0 ? t1 - t0 : Clock::duration::zero();
    // A save of 2 s leaves 45 s in force, since 20 s is less; one of 6 s raises the wait to 60 s.
    interval = 10 * took > Clock::duration(kAutosaveInterval) ? 10 * took : Clock::duration(kAutosaveInterval);
    last = t1;
    if (!running) return;
  }
}

void autosave_thread(const JobPtr& job) {
  try {
    start_detached([job] { autosave_loop(job, system_autosave_world()); });
  } catch (const std::exception&) {
  }
}

}  // namespace zelto
