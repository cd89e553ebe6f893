#include "Platform/TerminationSignals.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace lumeno {

namespace {

std::array<int, 2> pipeEnds{-1, -1};
struct sigaction previousInt {};
struct sigaction previousTerm {};

extern "C" void onTerminationSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // Nothing to do if the pipe is full: enough signals are already waiting.
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

std::unique_ptr<TerminationSignals> TerminationSignals::install(Handler handler) {
    if (pipeEnds[0] >= 0) return nullptr;
    if (::pipe2(pipeEnds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(handler)));
}

TerminationSignals::TerminationSignals(Handler handler) : handler_(std::move(handler)) {
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { drain(); });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
}

TerminationSignals::~TerminationSignals() {
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    delete notifier_;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds = {-1, -1};
}

void TerminationSignals::drain() {
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1) {
        ++count_;
        if (handler_) handler_(byte, count_);
    }
}

}  // namespace lumeno
