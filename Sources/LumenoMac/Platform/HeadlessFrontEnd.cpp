/*
 * Prints status changes as stamped lines and turns termination signals into quitting. attach()
 * registers two callbacks that hold a plain pointer to this object, so it must outlive their use.
 * Each line passes through line(), which cleans the text with printable() before it reaches the
 * stream.
 */
#include "Platform/HeadlessFrontEnd.h"

#include <cmath>
#include <csignal>
#include <ctime>

#include <QCoreApplication>

#include "Clock.h"

namespace lumeno {

HeadlessFrontEnd::HeadlessFrontEnd(std::shared_ptr<AppDelegate> app, std::ostream& out)
    : app_(std::move(app)), out_(out) {}

std::string HeadlessFrontEnd::line(double wallClock, const std::string& text) {
    // floor and not a bare cast, which rounds towards zero: -0.5 belongs to second -1, not 0.
    const auto seconds = static_cast<std::time_t>(std::floor(wallClock));
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + "  " + printable(text);
}

// Works byte by byte and leaves other UTF-8 sequences whole. An escape sequence loses only its ESC
// byte, so its remaining characters show as harmless text such as [31m.
std::string HeadlessFrontEnd::printable(const std::string& text, bool keepLineFeeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keepLineFeeds) {
            out.push_back('\n');
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out.push_back(' ');
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;  // U+0080 to U+009F, the C1 controls
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void HeadlessFrontEnd::attach() {
    app_->setStatusObserver([this](const std::string& full, const std::string&) {
        out_ << line(SystemClock::shared().now(), full) << std::endl;
    });
    signals_ = TerminationSignals::install([this](int number, int count) { onSignal(number, count); });
}

void HeadlessFrontEnd::showStatus() {
    out_ << line(SystemClock::shared().now(), app_->fullCaptureStatus()) << std::endl;
}

void HeadlessFrontEnd::onSignal(int number, int count) {
    // The first signal starts the orderly quit and returns; any later one skips it.
    if (count == 1) {
        out_ << line(SystemClock::shared().now(), number == SIGINT ? "Quit (Ctrl-C)" : "Quit (SIGTERM)") << std::endl;
        app_->quit();
        return;
    }
    out_ << line(SystemClock::shared().now(), "Quitting at once; the lease expires on the service by itself")
         << std::endl;
    // 130 is 128 + 2, the shell's usual status for a program ended by Ctrl-C.
    QCoreApplication::exit(130);
}

}  // namespace lumeno
