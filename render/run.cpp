#include "render/run.h"

#include <memory>
#include <utility>
#include <vector>

#include "animation/water.h"
#include "run_input.h"

namespace ondel {

RunResult Render(const Options& o, const RunHooks& hooks) {
    InputFile file;
    if (!o.InputPath.empty()) file = OpenInput(o.InputPath);
    RunInput input = file.Video ? OpenVideo(o, std::move(file)) : OpenStill(o, std::move(file));

    // What becomes of the audio and the colours is told once the run is
    // done: a run that fails says only why.
    std::vector<std::string> notes = std::move(input.Notes);
    OutputTarget target = input.Target;
    target.Value = o.OutputValue;
    target.Tell = [&](const std::string& line) { notes.push_back(line); };
    const std::unique_ptr<FrameWriter> writer = o.Output->Make(target);

    StreamSettings settings;
    settings.Width = input.Width;
    settings.Height = input.Height;
    settings.Threads = o.Threads;
    settings.Rule = o.Drops;
    settings.From = input.From;
    settings.Colorless = 3;  // the frames are 0x??RRGGBB
    settings.Seed = hooks.Seed ? hooks.Seed() : 0;
    if (hooks.Started) hooks.Started(input.Total);

    RunResult result;
    result.Rule = ChooseWater(input.Width, input.Height, settings.WaterScale, o.Drops).Rule;
    result.Stats = RenderFrames(*input.Frames, settings, *writer, hooks.Written);
    if (hooks.Say)
        for (const std::string& line : notes) hooks.Say(line);
    return result;
}

}  // namespace ondel
