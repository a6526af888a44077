#include "ffmpeg.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

namespace ondel {
namespace {

// Decoders and encoders log from threads of their own.
std::mutex g_logLock;
std::string g_lastError;
std::string g_damage;  // the first damage a demuxer warned of

// What a demuxer's warning says when it found its container's structure
// broken and passes over the damage (resyncing, skipping a size it cannot
// trust), losing what stood there: as this FFmpeg words it.
constexpr std::string_view kDamageWords[] = {
    "Unknown-sized element",                   // Matroska: an element of unknown size in a sized one
    "exceeds containing master element",       // Matroska: an element larger than its parent
    "as first byte of an EBML number",         // Matroska: no EBML number where one must be
    "exceeds max length",                      // Matroska: an EBML number longer than allowed
    "went wrong during header parsing",        // AVI: a chunk of a size past its list
    "invalid",                                 // a field no writer sets
    "Invalid",
    "corrupt",
    "partial file",
    "truncated",
};

bool FromDemuxer(void* object) {
    if (object == nullptr) return false;
    const AVClass* c = *static_cast<const AVClass* const*>(object);
    if (c == nullptr) return false;
    const AVClassCategory category = c->get_category != nullptr ? c->get_category(object) : c->category;
    return category == AV_CLASS_CATEGORY_DEMUXER;
}

void KeepErrors(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    char line[512];
    int prefix = 0;  // without "[libx264 @ 0x...] "
    av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
    // A panic comes before FFmpeg ends the process (its assertions):
    // said, as it is the only word of why.
    if (level <= AV_LOG_PANIC) std::fprintf(stderr, "FFmpeg: %s", line);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    text.erase(0, text.find_first_not_of(' '));
    const bool damage = FromDemuxer(object) && std::any_of(std::begin(kDamageWords), std::end(kDamageWords),
                                                            [&](std::string_view w) { return text.find(w) != std::string::npos; });
    const std::lock_guard held(g_logLock);
    if (damage && g_damage.empty()) g_damage = text;
    if (level <= AV_LOG_ERROR && !text.empty()) g_lastError = text;
}

}  // namespace

void KeepFfmpegErrors() { av_log_set_callback(KeepErrors); }

std::string TakeFfmpegError() {
    const std::lock_guard held(g_logLock);
    return std::exchange(g_lastError, {});
}

std::string TakeDemuxerDamage() {
    const std::lock_guard held(g_logLock);
    return std::exchange(g_damage, {});
}

std::string FfmpegErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace ondel
