// What every part of video/ shares at FFmpeg's edge: its complaints kept for
// the one line that tells a failure, and its error codes as text. Private
// to video/.
#pragma once

#include <string>

namespace ondel {

// FFmpeg's libraries print their complaints themselves. Once this is called,
// the last error they log (from any thread) is kept instead, for
// TakeFfmpegError; nothing is printed but a panic, which comes before
// FFmpeg ends the process.
void KeepFfmpegErrors();

// The last error FFmpeg logged since the previous call, "" if none.
std::string TakeFfmpegError();

// The first warning a demuxer logged since the previous call that tells of
// damage to its container's structure, which it passed over losing what
// stood there ("Unknown-sized element at 0x1043 inside parent with finite
// size"); "" if none. Kept once KeepFfmpegErrors is called.
std::string TakeDemuxerDamage();

// An FFmpeg error code as text: "Invalid data found when processing input".
std::string FfmpegErrorText(int code);

}  // namespace ondel
