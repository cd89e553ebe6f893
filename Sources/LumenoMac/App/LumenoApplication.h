#pragma once

namespace lumeno::LumenoApplication {

// The whole program: builds the platform adapters and the controller, runs the event loop until
// Quit, and answers the exit status.
int run(int argc, char** argv);

}  // namespace lumeno::LumenoApplication
