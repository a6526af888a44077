/*
 * Lists the program's output formats as one static array, in a fixed order.
 */
#include "render/output.h"

namespace ondel {

std::span<const OutputFormat* const> OutputFormats() {
    static constexpr const OutputFormat* kFormats[] = {&kPngOutput, &kRawOutput, &kVideoOutput, &kHashOutput};
    return kFormats;
}

}  // namespace ondel
