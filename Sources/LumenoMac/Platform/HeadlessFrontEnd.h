#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "Controller/AppDelegate.h"
#include "Platform/TerminationSignals.h"

namespace lumeno {

// The application in a terminal: every status line is printed with a time stamp, and Ctrl-C or
// SIGTERM is Quit (the last words are drained, the lease released, then the program exits 0). A
// second signal during that ends the program at once.
class HeadlessFrontEnd {
public:
    HeadlessFrontEnd(std::shared_ptr<AppDelegate> app, std::ostream& out);

    // Starts printing and watching for signals; call on the main thread before launching.
    void attach();

    // Prints the current status line again (another launch asked this instance to show itself).
    void showStatus();

    // "2026-12-15 03:41:07  Listening" for a wall-clock time in seconds since 1970; the text is made
    // printable first.
    static std::string line(double wallClock, const std::string& text);

    // `text` without control characters (C0, DEL, C1), which could steer the terminal: texts from the
    // service reach the screen. Tabs and line breaks become spaces unless line feeds are kept.
    static std::string printable(const std::string& text, bool keepLineFeeds = false);

private:
    void onSignal(int number, int count);

    std::shared_ptr<AppDelegate> app_;
    std::ostream& out_;
    std::unique_ptr<TerminationSignals> signals_;
};

}  // namespace lumeno
