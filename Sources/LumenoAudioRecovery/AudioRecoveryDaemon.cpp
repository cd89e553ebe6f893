#include "AudioRecoveryDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "AudioRecoveryIdentity.h"
#include "AudioRecoveryServer.h"
#include "AudioRecoveryService.h"
#include "Clock.h"
#include "PosixCommandLauncher.h"
#include "ThreadQueue.h"

namespace lumeno {

namespace {

Error usageError(const std::string& message) { return Error::make("LumenoAudioRecovery", 64, message); }

void log(const std::string& line) {
    // One write per line, so lines from the service queue and the serving loop do not interleave.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::string AudioRecoveryDaemon::usage() {
    return "usage: LumenoAudioRecovery [--socket PATH] [--application PATH] [--state-directory PATH] "
           "[-- COMMAND ARGUMENT...]\n";
}

Result<AudioRecoveryDaemon::Options> AudioRecoveryDaemon::parse(const std::vector<std::string>& arguments) {
    Options options;
    options.application = AudioRecoveryIdentity::applicationBinary();
    options.stateDirectory = AudioRecoveryIdentity::stateDirectory();
    options.command = AudioRecoveryIdentity::restartCommand();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--socket" || argument == "--application" || argument == "--state-directory") {
            auto given = value();
            if (!given) return usageError(argument + " needs a value.");
            if (argument == "--socket") options.socket = *given;
            if (argument == "--application") options.application = *given;
            if (argument == "--state-directory") options.stateDirectory = *given;
        } else if (argument == "--") {
            options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            if (options.command.empty()) return usageError("-- needs a command.");
            if (options.command.front().empty() || options.command.front()[0] != '/') {
                return usageError("The restart command must be an absolute path.");
            }
            break;
        } else {
            return usageError("Unknown option " + argument + ".");
        }
    }
    return options;
}

int AudioRecoveryDaemon::main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fputs((notRootMessage + "\n").c_str(), stderr);
        return notRootStatus;
    }
    auto options = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::cerr << options.error().localizedDescription() << "\n" << usage();
        return usageStatus;
    }
    if (options->help) {
        std::cout << usage();
        return 0;
    }

    // Stop signals are taken by one thread; every other thread, and the commands, never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The exit of the restart command must be waitable whatever our parent left us.
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<int> listener;
    if (!options->socket) listener = AudioRecoveryServer::activatedListener();
    if (!listener) {
        auto created = AudioRecoveryServer::listen(options->socket.value_or(AudioRecoveryIdentity::socketPath()));
        if (!created) {
            log("Audio recovery cannot start: " + created.error().localizedDescription());
            return 1;
        }
        listener = created.value();
    }

    auto service = AudioRecoveryService::create(
        ThreadQueue::create(AudioRecoveryService::queueLabel), SystemClock::shared(),
        std::make_shared<PosixCommandLauncher>(),
        {options->stateDirectory, options->command, 5});
    AudioRecoveryServer::Configuration serving;
    serving.application = options->application;
    serving.log = log;
    AudioRecoveryServer server(*listener, service, std::move(serving));

    std::thread([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    }).detach();

    auto served = server.run();
    if (!served) {
        log("Audio recovery stopped: " + served.error().localizedDescription());
        return 1;
    }
    return 0;
}

}  // namespace lumeno
