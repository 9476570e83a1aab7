#include "support/tool_fixtures.hpp"

#include "support/build_paths.hpp"
#include "support/tools.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kAcquisitionsRecipe = "zelto-core/tests/ewf/make_acquisitions.sh";
constexpr const char* kVideoRecipe = "zelto-core/tests/mp4rebuild/make_video.sh";
}  // namespace

fs::path ewf_acquisitions() {
  return cached_fixture("ewf-acquisitions", {kAcquisitionsRecipe}, [](const fs::path&, const fs::path& out) {
    require_tool("ewfacquire");
    run("sh '" + (source_dir() / kAcquisitionsRecipe).string() + "' '" + out.string() + "'");
  });
}

fs::path video_fixture(const std::string& name) {
  return cached_fixture("video-" + name + ".mp4", {kVideoRecipe}, [&](const fs::path&, const fs::path& out) {
    require_tool("ffmpeg");
    run("sh '" + (source_dir() / kVideoRecipe).string() + "' " + name + " '" + out.string() + "'");
  });
}

}  // namespace zelto::test
