#pragma once

#include <string>

#include <boost/asio/io_context.hpp>

#include "Clock.h"

namespace lumeno {

class ControlInterface;
class FaultPlan;
class Listener;
class LiveHub;
class Router;
class ServiceRecorder;
class ServiceState;

// What every part of the running service reaches. Everything here lives on the service's one thread.
struct ServiceContext {
    boost::asio::io_context& io;
    const Clock& clock;
    ServiceState& state;
    FaultPlan& faults;
    ServiceRecorder& recorder;
    LiveHub& hub;
    Router* router = nullptr;
    ControlInterface* control = nullptr;
    Listener* listener = nullptr;
    std::string origin;
    std::string controlToken;
};

}  // namespace lumeno
