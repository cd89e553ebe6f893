#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Controller/AppDelegate.h"
#include "ThreadQueue.h"
#include "Updates/UpdateController.h"

namespace lumeno::UpdateParts {

// Updates in the running application: the updater fetches "/client-version.json" from `baseURL`
// on the network loop, installs with the build's signing key into the installed application
// folder on a worker of its own, and the restart launches that folder's executable again with
// `arguments`. Fills the update hooks of `deps`; attach the controller once it exists.
std::shared_ptr<UpdateController> wire(AppDelegate::Dependencies& deps, std::shared_ptr<ThreadQueue> network,
                                       const std::optional<std::string>& caFile, const std::string& baseURL,
                                       std::vector<std::string> arguments);

}  // namespace lumeno::UpdateParts
