// The desktop program: builds the application context on its own thread, becomes the single
// running instance, builds the shell (the hidden main window with the front end, the bridge,
// the page hooks), runs the set-up step when the event loop is ready, then the tray and the
// splash, and ends what is still running at exit.
#pragma once

namespace velor::desktop {

// The program's entry; returns the process's exit code.
int run(int argc, char** argv);

} // namespace velor::desktop
