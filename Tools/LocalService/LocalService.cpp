/*
 * Builds the parts of the service in order of dependency, runs them on one io_context and ends
 * that loop on a signal or stop(). start() has to succeed before run(), as it creates everything
 * the request handlers use. Its steps build on each other: storage, control token, TLS, port, then
 * state, context and routing. The first failure returns at once and leaves the later members null.
 */
#include "LocalService.h"

#include <unistd.h>

#include <boost/asio/ssl.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "AtomicFile.h"
#include "ControlInterface.h"
#include "FaultPlan.h"
#include "HttpSession.h"
#include "Listener.h"
#include "LiveHub.h"
#include "LocalCertificate.h"
#include "RandomText.h"
#include "Router.h"
#include "ServiceContext.h"
#include "ServiceRecorder.h"
#include "ServiceState.h"

namespace lumeno {

namespace net = boost::asio;

LocalService::LocalService(LocalServiceOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock), ssl_(net::ssl::context::tls_server) {}

LocalService::~LocalService() {
    // Stop the loop before closing what its handlers use. The pointers are null when start()
    // failed early or was not called.
    io_.stop();
    if (listener_) listener_->close();
    if (router_) router_->shutdown();
}

Result<std::string> LocalService::loadControlToken() const {
    if (!options_.controlTokenFile) return RandomText::hex(32);
    std::ifstream in(*options_.controlTokenFile, std::ios::binary);
    if (!in) return Error::make("LocalService", 4, "Cannot read " + options_.controlTokenFile->string());
    std::string token;
    // Only the first line of the file counts. A token of 15 characters is refused, one of 16 is
    // accepted.
    std::getline(in, token);
    if (token.size() < 16) return Error::make("LocalService", 2, "The control token needs at least 16 characters");
    return token;
}

Status LocalService::start() {
    options_.stateDirectory = std::filesystem::absolute(options_.stateDirectory);
    recorder_ = std::make_unique<ServiceRecorder>(options_.stateDirectory, clock_);
    if (auto status = recorder_->prepare(); !status) return status;

    auto token = loadControlToken();
    if (!token) return token.error();
    controlToken_ = *token;
    // Mode 0600 keeps the token readable by the owner alone. The newline belongs to the file, not
    // to the token.
    if (auto status = AtomicFile::write(options_.stateDirectory / "control-token", controlToken_ + "\n", 0600);
        !status) {
        return status;
    }

    // LocalServiceOptions::parse() accepts a certificate only together with a key, so keyFile has
    // a value whenever certificateFile has one. Options filled in by hand must keep that rule.
    auto certificate = options_.certificateFile
                           ? LocalCertificate::load(*options_.certificateFile, *options_.keyFile, options_.caFile)
                           : LocalCertificate::make(options_.stateDirectory);
    if (!certificate) return certificate.error();
    caFile_ = certificate->caFile();

    boost::system::error_code ec;
    ssl_.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                         net::ssl::context::single_dh_use,
                     ec);
    const auto& chain = certificate->certificateChainPem();
    const auto& key = certificate->privateKeyPem();
    // Each call overwrites `ec`, so a step runs only if the ones before it succeeded; otherwise a
    // later success would hide the failure.
    if (!ec) ssl_.use_certificate_chain(net::buffer(chain.data(), chain.size()), ec);
    if (!ec) ssl_.use_private_key(net::buffer(key.data(), key.size()), net::ssl::context::pem, ec);
    if (ec) return Error::make("LocalService", 3, "Cannot use the certificate: " + ec.message());

    faults_ = std::make_unique<FaultPlan>();
    hub_ = std::make_unique<LiveHub>();
    // The state needs the origin, which needs the port: bind first, build the rest, then accept.
    listener_ = std::make_unique<Listener>(io_, [this](net::ip::tcp::socket socket, Listener::Slot slot) {
        // context_ is still null when this lambda is made and is read when a socket arrives, so
        // the lambda must not be called before the context is built below.
        std::make_shared<HttpSession>(std::move(socket), ssl_, *context_, std::move(slot))->run();
    });
    if (auto status = listener_->open(options_.port); !status) return status;
    // With port 0 the system picks a free port, so the origin uses the port the listener reports
    // after binding.
    origin_ = "https://127.0.0.1:" + std::to_string(listener_->port());

    ServiceSettings settings;
    settings.origin = origin_;
    settings.leaseSeconds = options_.leaseSeconds;
    settings.autoApprove = options_.autoApprove;
    // The callback keeps a plain pointer to the recorder. recorder_ is declared before state_ and
    // is therefore destroyed after it.
    state_ = std::make_unique<ServiceState>(clock_, settings,
                                            [recorder = recorder_.get()](const nlohmann::json& snapshot) {
                                                recorder->saveState(snapshot);
                                            });
    state_->restore(recorder_->loadState());

    // The router and the control interface take the context in their constructors, so it starts
    // with null pointers that are filled in afterwards. Those constructors must not use the
    // pointers yet.
    context_ = std::unique_ptr<ServiceContext>(
        new ServiceContext{io_, clock_, *state_, *faults_, *recorder_, *hub_, nullptr, nullptr, nullptr, origin_,
                           controlToken_});
    router_ = std::make_unique<Router>(*context_);
    control_ = std::make_unique<ControlInterface>(*context_);
    context_->router = router_.get();
    context_->control = control_.get();
    context_->listener = listener_.get();

    // Written last, when every value in it is known. It contains the control token, hence mode
    // 0600.
    if (auto status = AtomicFile::write(options_.stateDirectory / "service.json", banner().dump(2) + "\n", 0600);
        !status) {
        return status;
    }
    return Ok{};
}

void LocalService::stopOnSignals() {
    signals_.emplace(io_, SIGINT, SIGTERM);
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
}

void LocalService::run() {
    for (;;) {
        try {
            // An exception from a handler leaves run(), and Asio allows calling it again without a
            // restart. A normal return means stop() was called or no work is left, and ends the
            // loop.
            io_.run();
            return;
        } catch (const std::exception& exception) {
            // One bad exchange must not take the service down for everyone else.
            std::cerr << "LocalService: " << exception.what() << "\n";
        }
    }
}

void LocalService::stop() {
    io_.stop();
}

std::uint16_t LocalService::port() const {
    return listener_ ? listener_->port() : 0;
}

nlohmann::json LocalService::banner() const {
    return {{"ca_file", caFile_.string()},
            {"origin", origin_},
            {"state_dir", options_.stateDirectory.string()},
            {"control_token", controlToken_},
            {"pid", static_cast<long>(::getpid())}};
}

}  // namespace lumeno
