// The outputs of ondel-render. Each format is one FrameWriter in a file of
// its own and one row of OutputFormats(), which the command line, the help
// text and the run all read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "animation/frame_hash.h"  // HashColors, the hash of --hash
#include "video/writer.h"              // VideoEncoding

namespace ondel {

// A frame as the engine holds it: Width x Height pixels, bottom row first,
// each 0x00RRGGBB.
struct Frame {
    int32_t Width = 0;
    int32_t Height = 0;
    std::span<const int32_t> Pixels;
};

// Writes the frames of a run, in two steps so that the costly one can run on
// several threads: Encode turns a frame into bytes, Write puts them out.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;

    // How many threads may run Encode at once, each on a frame of its own;
    // 0 runs it on the writing thread, right before Write.
    virtual int EncodeThreads() const { return 0; }

    // Turns the frame into what Write takes. `out` comes back from frame to
    // frame with its capacity, so a steady run allocates no frame buffer.
    virtual void Encode(const Frame& frame, std::vector<unsigned char>& out) = 0;

    // Puts out frame 1, 2, ... in order, all on one thread. `micros` is the
    // frame's time: a video input's own, else a frame tick after the frame
    // before, from 0. Only a video output keeps it.
    virtual void Write(int64_t frame, int64_t micros, std::span<const unsigned char> encoded) = 0;

    // After the last frame: writes what is held back and moves files into
    // place. A writer destroyed without it leaves no file of its own.
    virtual void Finish() = 0;
};

class AudioQueue;

// What a writer is made from: the option's value; the run's size and, for a
// still picture's run, its one source picture as the engine holds it (every
// pixel of every frame is one of the source's pixels, moved), which a run
// over a video has not; the frames' clock, which a video output keeps; and
// the input's audio, if it has any.
struct OutputTarget {
    std::string Value;
    Frame Source;
    // The time base the frames' times are kept in (a still picture's frame
    // tick, a video's own), and their average rate, 0 when unknown.
    int TimeBaseNum = 1, TimeBaseDen = 1;
    int RateNum = 0, RateDen = 1;
    AudioQueue* Audio = nullptr;
    VideoEncoding Encoding;  // a video output's encoder and its controls
    // Told one line at a time what becomes of the input's audio.
    std::function<void(const std::string&)> Tell{};
};

// What a writer holds during a run, in bytes, for the run's memory plan
// (render/memory_plan.h): measured where a library holds it.
struct WriterMemory {
    int EncodeThreads = 0;  // as the writer's EncodeThreads() will say
    // An encoded frame: one in each slot of the frame queue, or a single one
    // when the writing thread encodes.
    int64_t EncodedFrame = 0;
    int64_t PerEncodeThread = 0;  // what each encoding thread keeps besides
    int64_t Own = 0;              // the writer's own: its encoder's frames and tables
    int Threads = 0;              // threads it starts, its encoder's among them
};

struct OutputFormat {
    std::string_view Option;     // "--png"
    std::string_view ValueName;  // "DIR"; "" for an option without a value
    std::string_view Help;       // its line in --help
    // Throws UsageError when the value cannot do (run before anything else).
    void (*Check)(std::string_view value);
    // Makes the writer, creating its folder or file. Throws
    // std::runtime_error with one line naming what failed.
    std::unique_ptr<FrameWriter> (*Make)(const OutputTarget& target);
    // What the writer of the value will hold for frames of W x H.
    WriterMemory (*Memory)(std::string_view value, int64_t W, int64_t H);
};

// Every output, in the order --help lists them.
std::span<const OutputFormat* const> OutputFormats();

extern const OutputFormat kPngOutput, kRawOutput, kVideoOutput, kHashOutput;

// The --hash line of a frame: its number, a space, HashColors of its pixels
// in 16 lowercase hex digits, and a newline.
std::string HashLine(int64_t frame, std::span<const int32_t> pixels);

// --raw: the frame as rows top row first, each pixel the four bytes blue,
// green, red, 255 (opaque alpha). `out` holds 4 * Width * Height bytes.
void FrameToBgra(const Frame& frame, std::span<unsigned char> out);

// --png: "frame-000001.png" for frame 1; more digits once the frame needs them.
std::string FrameFileName(int64_t frame);

// The frame as a PNG file, top row first, 8-bit RGB, every row filtered
// with Up and compressed by libdeflate's level 1, in `out` (replacing what
// it held). Throws std::runtime_error.
void EncodePng(const Frame& frame, std::vector<unsigned char>& out);

}  // namespace ondel
