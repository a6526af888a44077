#include "ffmpeg.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace ondel {
namespace {

// Decoders and encoders log from threads of their own.
std::mutex g_logLock;
std::string g_lastError;

void KeepErrors(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    int prefix = 0;  // without "[libx264 @ 0x...] "
    av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
    // A fatal line comes before FFmpeg ends the process (its assertions):
    // said, as it is the only word of why.
    if (level <= AV_LOG_FATAL) std::fprintf(stderr, "FFmpeg: %s", line);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    text.erase(0, text.find_first_not_of(' '));
    const std::lock_guard held(g_logLock);
    if (!text.empty()) g_lastError = text;
}

}  // namespace

void KeepFfmpegErrors() { av_log_set_callback(KeepErrors); }

std::string TakeFfmpegError() {
    const std::lock_guard held(g_logLock);
    return std::exchange(g_lastError, {});
}

std::string FfmpegErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace ondel
