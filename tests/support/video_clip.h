#pragma once
// A short real video for download tests: made once per test program with ffmpeg (two seconds of
// its test pattern, MPEG-4 in MP4), at least 10,240 bytes and readable by ffprobe.
#include <string>

namespace korv::test {

// The clip's bytes; throws when ffmpeg cannot make it.
const std::string& short_video_clip();

}  // namespace korv::test
