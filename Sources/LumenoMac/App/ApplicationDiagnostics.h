#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "Diagnostics/MacDiagnostics.h"
#include "SerialQueue.h"
#include "Service/API.h"

namespace lumeno::ApplicationDiagnostics {

// The crash handler, first thing in the process: reports go to the home folder's
// "Library/Logs/DiagnosticReports". A failure is told on `errors` and the program runs on without it.
void installCrashHandler(std::ostream& errors);

// The controller's diagnostics upload (at launch and from its 30-second timer): one
// `MacDiagnostics::sync` over the service client. The client is kept alive by the call, so an
// attempt still running at exit never sends through a client that is gone.
std::function<void(std::function<void(const std::string&)>)> sync(MacDiagnostics& diagnostics,
                                                                  std::shared_ptr<API> api, SerialQueueRef main);

}  // namespace lumeno::ApplicationDiagnostics
