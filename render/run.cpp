#include "render/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "render/io.h"
#include "animation/water.h"
#include "run_input.h"

namespace ondel {
namespace {

using Identity = std::pair<dev_t, ino_t>;

bool Is(const struct stat& st, const Identity& input) { return st.st_dev == input.first && st.st_ino == input.second; }

// Whether `path` is the input, as the name itself (a hard link, or the
// input under another path) or as what a symbolic link leads to.
bool NamesInput(const char* path, const Identity& input) {
    struct stat st {};
    return (lstat(path, &st) == 0 && Is(st, input)) || (stat(path, &st) == 0 && Is(st, input));
}

// Refuses an output that would write over the input file, by any of its
// names: the file itself, a link to it, or a name whose replacing would
// take the input's place. Checked before the output makes anything.
void CheckNotOverInput(const Options& o, const Identity& input) {
    const auto refuse = [&](const std::string& what) {
        throw std::runtime_error("cannot write " + what + ": it is the input " + Quoted(o.InputPath) +
                                 ", which would be lost");
    };
    if (o.Output == &kVideoOutput) {
        // The name is replaced by rename; a symbolic link's target is the input too.
        if (NamesInput(o.OutputValue.c_str(), input)) refuse(Quoted(o.OutputValue));
    } else if (o.Output == &kPngOutput) {
        // Only the frames' own names are replaced in the folder.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(o.OutputValue, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("frame-") || !name.ends_with(".png")) continue;
            if (NamesInput(entry.path().c_str(), input)) refuse(Quoted(entry.path().string()));
        }
    } else if (struct stat st {}; fstat(STDOUT_FILENO, &st) == 0 && Is(st, input)) {
        refuse("standard output");  // --raw - or --hash appending to the input
    }
}

}  // namespace

RunResult Render(const Options& o, const RunHooks& hooks) {
    InputFile file;
    if (!o.InputPath.empty()) file = OpenInput(o.InputPath);
    if (file.Identity) CheckNotOverInput(o, *file.Identity);
    RunInput input = file.Video ? OpenVideo(o, std::move(file)) : OpenStill(o, std::move(file));

    // What becomes of the audio and the colours is told once the run is
    // done: a run that fails says only why.
    std::vector<std::string> notes = std::move(input.Notes);
    if (o.Light == true && RunWater(o, input.Width, input.Height).Scale == 1)
        notes.push_back("--light on draws nothing at water scale 1: the light is drawn at scale 2 and up");
    OutputTarget target = input.Target;
    target.Value = o.OutputValue;
    target.Encoding = o.Encoding;
    target.Tell = [&](const std::string& line) { notes.push_back(line); };
    const std::unique_ptr<FrameWriter> writer = o.Output->Make(target);

    StreamSettings settings;
    settings.Width = input.Width;
    settings.Height = input.Height;
    settings.Threads = o.Threads;
    settings.Rule = o.Drops;
    settings.WaterScale = o.WaterScale;
    settings.Light = o.Light;
    settings.From = input.From;
    settings.Colorless = 3;  // the frames are 0x??RRGGBB
    settings.Seed = hooks.Seed ? hooks.Seed() : 0;
    if (hooks.Started) hooks.Started(input.Total);

    RunResult result;
    result.Stats = RenderFrames(*input.Frames, settings, *writer, hooks.Written);
    if (hooks.Say)
        for (const std::string& line : notes) hooks.Say(line);
    return result;
}

}  // namespace ondel
