#include "App/LumenoApplication.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSysInfo>
#include <QTimer>

#include "App/ApplicationDiagnostics.h"
#include "App/AudioRecoveryParts.h"
#include "App/DesktopParts.h"
#include "App/LiveCaptureSessionFactory.h"
#include "App/UpdateParts.h"
#include "BuildSettings.h"
#include "Controller/AppDelegate.h"
#include "Credentials/FileCredentialStore.h"
#include "Credentials/Keychain.h"
#include "Credentials/KeychainTokenStore.h"
#include "Diagnostics/MacDiagnostics.h"
#include "HomeFolder.h"
#include "Log.h"
#include "Platform/AsioHttpClient.h"
#include "Platform/AsioWebSocketTask.h"
#include "Platform/ComputerName.h"
#include "Platform/DesktopWorkspace.h"
#include "Platform/FileUserDefaults.h"
#include "Platform/HeadlessFrontEnd.h"
#include "Platform/InstanceServer.h"
#include "Platform/LogindSleepWakeSource.h"
#include "Platform/QtMainQueue.h"
#include "Platform/SecretServiceStore.h"
#include "Platform/SingleInstance.h"
#include "Platform/TerminalAlerts.h"
#include "PlatformWords.h"
#include "PulseAudioSystem.h"
#include "Service/API.h"
#include "Service/APIServiceClient.h"
#include "Service/ServiceOrigin.h"
#include "Session/GateTap.h"
#include "Session/LiveCapture.h"
#include "ThreadQueue.h"

namespace lumeno::LumenoApplication {

namespace {

constexpr const char* usage =
    "Usage: LumenoMac [--headless] [--connect]\n"
    "\n"
    "Feeds this computer's microphone to Lumeno live transcription. In a terminal (no display, or\n"
    "--headless) each status line is printed with its time; Ctrl-C or SIGTERM finishes the last words,\n"
    "releases the capture lease and exits.\n"
    "\n"
    "  --headless   run in the terminal even when a display is available\n"
    "  --connect    connect this computer to your account again, for example after it was disconnected;\n"
    "               the stored connection is not used and is replaced once the new one is approved\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n";

constexpr const char* relaunchOption = "--relaunch";

struct Options {
    bool headless = false;
    bool connect = false;
    bool help = false;
    bool version = false;
    // Started by an older instance that installed an update and is letting go.
    bool relaunch = false;
    std::string unknown;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--headless") {
            options.headless = true;
        } else if (argument == "--connect") {
            options.connect = true;
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == relaunchOption) {
            options.relaunch = true;
        } else if (options.unknown.empty()) {
            options.unknown = argument;
        }
    }
    return options;
}

template <typename T>
std::shared_ptr<T> unowned(T& object) {
    return std::shared_ptr<T>(&object, [](T*) {});
}

// The outcome of looking for a running instance: this one goes on (holding the lock, or without one
// where the system offers none), or exits with `exitStatus`.
struct InstanceCheck {
    std::unique_ptr<InstanceLock> lock;
    std::optional<int> exitStatus;
};

InstanceCheck checkInstance(bool relaunch, bool connect) {
    const auto home = HomeFolder::path();
    auto folder = SingleInstance::folder(std::getenv("XDG_RUNTIME_DIR"), home ? *home : std::filesystem::path(),
                                         build::applicationIdentifier, ::getuid());
    auto claimed = folder ? SingleInstance::claim(*folder, build::applicationIdentifier, relaunch,
                                                  SingleInstance::systemTiming())
                          : Result<SingleInstance::Outcome>(folder.error());
    if (!claimed) {
        const auto& error = claimed.error();
        if (error.domain() == SingleInstance::errorDomain) {
            std::cerr << error.localizedDescription() << std::endl;
            return {nullptr, 1};
        }
        // Better a second instance than none at all.
        std::cerr << "Lumeno cannot tell whether it is already running: " << error.localizedDescription()
                  << std::endl;
        return {};
    }
    if (!claimed->lock) {
        // Shown, but the connection asked for is not made by a running instance.
        if (connect) {
            std::cerr << "Lumeno is already running; quit it first to connect " << PlatformWords::thisComputer
                      << " again." << std::endl;
            return {nullptr, 1};
        }
        std::cout << SingleInstance::alreadyRunning << std::endl;
        return {nullptr, 0};
    }
    return {std::move(claimed->lock), std::nullopt};
}

}  // namespace

int run(int argc, char** argv) {
    ApplicationDiagnostics::installCrashHandler(std::cerr);
    const auto options = parse(argc, argv);
    if (options.help) {
        std::cout << usage;
        return 0;
    }
    if (options.version) {
        std::cout << "Lumeno " << build::clientVersion << "\n";
        return 0;
    }
    if (!options.unknown.empty()) {
        std::cerr << "LumenoMac: unknown option " << options.unknown << "\n\n" << usage;
        return 2;
    }

    // One instance per user, settled before the journal, a lease or the microphone is touched.
    auto instance = checkInstance(options.relaunch, options.connect);
    if (instance.exitStatus) return *instance.exitStatus;

    // The first event also opens the journal session, so a crash before the loop runs is still seen.
    auto& diagnostics = MacDiagnostics::shared();
    diagnostics.record("appkit_starting");

    const auto application = DesktopParts::application(argc, argv, !options.headless && DesktopWorkspace::hasDisplay());
    // Making the application applied the user's locale to the C library. Numbers written to files,
    // names, the wire and the journal keep their decimal point; texts for the user come from Qt.
    std::setlocale(LC_NUMERIC, "C");
    QCoreApplication::setApplicationName(QStringLiteral("Lumeno"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(build::clientVersion));

    const auto main = QtMainQueue::create();
    const auto clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    // The live sessions' queue, taken by one session after another. A session's state, its sockets and
    // their TLS share this one thread, so a buffer crosses threads once (from the microphone's) and a
    // frame goes from the session to the kernel with no hand-off. Owned here, so that it ends, and its
    // TLS state with it, before the process does.
    const auto sessionQueue = ThreadQueue::create("lumeno.audio");
    // Every HTTP exchange and its TLS, on one loop of their own; owned here for the same reason.
    const auto network = ThreadQueue::create("lumeno.network");
    const auto caFile = ServiceOrigin::caFile();
    const auto baseURL = ServiceOrigin::baseURL();
    auto api = std::make_shared<API>(std::make_shared<AsioHttpClient>(network, main, AsioHttpClient::Configuration{caFile}),
                                     baseURL);
    auto keychain = std::make_shared<Keychain>(build::applicationIdentifier, std::make_shared<SecretServiceStore>(),
                                               std::make_shared<FileCredentialStore>(FileCredentialStore::standardDirectory()));
    const auto home = HomeFolder::path();

    AppDelegate::Dependencies deps;
    deps.main = main;
    deps.clock = clock;
    deps.api = std::make_shared<APIServiceClient>(api);
    deps.keychain = std::make_shared<KeychainTokenStore>(keychain);
    deps.defaults = std::make_shared<FileUserDefaults>(FileUserDefaults::standardFile(),
                                                       [](const std::string& line) { Log::error("capture", line); });
    deps.menu = std::make_shared<StatusMenu>(build::clientVersion);
    deps.alerts = std::make_shared<TerminalAlerts>(std::cout);
    deps.workspace = std::make_shared<DesktopWorkspace>(&std::cout);
    deps.sleepWake = std::make_shared<LogindSleepWakeSource>(QDBusConnection::systemBus());
    deps.sessions = std::make_shared<LiveCaptureSessionFactory>([=, &diagnostics] {
        LiveCaptureEnvironment environment;
        environment.clock = clock;
        environment.queue = sessionQueue;
        environment.mainQueue = main;
        environment.audio = std::make_shared<PulseAudioSystem>(std::string{}, sessionQueue);
        environment.sockets = AsioWebSocketTask::factory(sessionQueue, sessionQueue, caFile);
        environment.recoveryHttp =
            std::make_shared<AsioHttpClient>(network, environment.queue, AsioHttpClient::Configuration{caFile});
        environment.baseURL = baseURL;
        environment.diagnostics = unowned(diagnostics);
        environment.recoveryDirectory = LiveCapture::recoveryDirectory();
        return environment;
    }, GateTap::folderFromEnvironment());
    deps.diagnostics = unowned(diagnostics);
    deps.terminate = [] { QCoreApplication::exit(0); };
    deps.computerName = [] { return ComputerName::current(); };
    deps.homeFolder = home ? home->string() : std::string();
    deps.osVersion = QSysInfo::prettyProductName().toStdString();
    deps.connectAtLaunch = options.connect;
    deps.hooks.diagnosticsSync = ApplicationDiagnostics::sync(diagnostics, api, main);
    deps.hooks.diagnosticsFinish = [&diagnostics] { diagnostics.finish(); };
    // The updated copy starts as this one did, except that a connection asked for is not asked again,
    // and waits for this one to let go instead of showing it.
    std::vector<std::string> relaunchArguments;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--connect") != 0 && std::strcmp(argv[i], relaunchOption) != 0) {
            relaunchArguments.emplace_back(argv[i]);
        }
    }
    relaunchArguments.emplace_back(relaunchOption);
    const auto updates = UpdateParts::wire(deps, network, caFile, baseURL, std::move(relaunchArguments));

    const auto audioRecovery = AudioRecoveryParts::install(deps);
    DesktopParts desktop(!options.headless && DesktopWorkspace::hasDisplay(), std::cout);
    desktop.wire(deps);
    const auto delegate = AppDelegate::create(std::move(deps));
    audioRecovery->attach(delegate);
    desktop.attach(delegate);
    updates->attach(delegate);
    HeadlessFrontEnd frontEnd(delegate, std::cout);
    frontEnd.attach();
    std::cout << "Lumeno " << build::clientVersion << " · service " << baseURL << std::endl;
    std::unique_ptr<InstanceServer> instanceServer;
    if (instance.lock) {
        instanceServer = std::make_unique<InstanceServer>(std::move(instance.lock), [&desktop, &frontEnd] {
            if (!desktop.showMenu()) frontEnd.showStatus();
        });
    }

    // Runs all day: TLS connections, uploads and renewed sockets come and go between longer-lived
    // allocations, and the pages they leave free stay resident unless they are handed back.
    QTimer heapTrim;
    heapTrim.setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(&heapTrim, &QTimer::timeout, [] { malloc_trim(0); });
    heapTrim.start(std::chrono::minutes(1));

    main->async([delegate] { delegate->applicationDidFinishLaunching(); });
    const int status = QCoreApplication::exec();
    delegate->applicationWillTerminate();
    // The journal session is closed and the lease released: a relaunched instance may start.
    if (instanceServer) instanceServer->close();
    return status;
}

}  // namespace lumeno::LumenoApplication
