// FFmpeg's names of what a video input may use, set as allowlists on every
// open: demuxers, decoders of video and of audio (audio is decoded only to
// be encoded again for a container that does not take it as it is), and
// protocols. Private to video/.
#pragma once

namespace ondel {

inline constexpr const char* kVideoDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,gif";
inline constexpr const char* kVideoDecoders = "h264,hevc,vp8,vp9,libdav1d,mpeg4,mjpeg,gif";
inline constexpr const char* kAudioDecoders =
    "aac,mp3float,mp3,opus,vorbis,flac,alac,ac3,eac3,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s32le,pcm_f32le,pcm_u8";
inline constexpr const char* kVideoProtocols = "file,pipe";

}  // namespace ondel
