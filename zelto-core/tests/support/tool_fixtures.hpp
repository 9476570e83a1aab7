#pragma once

// Fixtures the field's own tools make, shared by the tests of several
// modules and cached (made once per fixture folder).

#include <filesystem>
#include <string>

namespace zelto::test {

// The folder make_acquisitions.sh fills with ewfacquire: two disks of one
// size (a.raw, b.raw), each's set, and a set of the first whose third file
// comes from the second's acquisition.
std::filesystem::path ewf_acquisitions();

// The video mp4rebuild/make_video.sh makes with ffmpeg under `name`.
std::filesystem::path video_fixture(const std::string& name);

}  // namespace zelto::test
