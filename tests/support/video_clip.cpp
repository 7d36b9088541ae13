#include "support/video_clip.h"

#include <mutex>
#include <stdexcept>

#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korv::test {

const std::string& short_video_clip() {
  static std::once_flag once;
  static std::string clip;
  std::call_once(once, [] {
    TempDir folder("korv-clip");
    auto file = folder.path() / "clip.mp4";
    platform::SpawnOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "2",
                    "-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p", "-y", file.string()};
    auto run = platform::run_captured(options, std::chrono::seconds(60));
    if (run.exit_code != 0) throw std::runtime_error("ffmpeg could not make the test clip: " + run.standard_error);
    clip = read_file(file);
    if (clip.size() < 10240) throw std::runtime_error("the test clip came out too small");
  });
  return clip;
}

}  // namespace korv::test
