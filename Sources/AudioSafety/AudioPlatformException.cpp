/*
 * Gives an audio platform fault a name, a reason and a call stack, capturing the stack of the
 * constructing thread when the caller supplies none.
 */
#include "AudioPlatformException.h"

#include <execinfo.h>

#include <cstdlib>

namespace lumeno {

namespace {
std::vector<std::string> currentFrames() {
    void* addresses[32];
    int count = backtrace(addresses, 32);
    std::vector<std::string> frames;
    // The strings live in the one block that is freed, so they are copied first; if it is null,
    // the list stays empty.
    if (char** symbols = backtrace_symbols(addresses, count)) {
        for (int i = 0; i < count; ++i) frames.emplace_back(symbols[i]);
        std::free(symbols);
    }
    return frames;
}
}  // namespace

AudioPlatformException::AudioPlatformException(std::string name, std::string reason, std::vector<std::string> frames)
    : std::runtime_error(name + ": " + reason),
      name_(std::move(name)),
      reason_(std::move(reason)),
      frames_(frames.empty() ? currentFrames() : std::move(frames)) {}

}  // namespace lumeno
