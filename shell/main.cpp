// Ondel: the main window, created from its description and served until a
// double-click or a close request ends it.
#include <cstdio>
#include <exception>

#include "shell/frm_ondel.h"
#include "shell/message_loop.h"
#include "shell/sdl_window_system.h"
#include "animation/window_description.h"

int main() {
    try {
        ondel::SdlWindowSystem windowSystem(ondel::kFrmOndel);
        ondel::FrmOndel form(windowSystem);
        ondel::RunWindow(windowSystem, form, ondel::kFrmOndel);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ondel: %s\n", e.what());
        return 1;
    }
    return 0;
}
