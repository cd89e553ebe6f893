/*
 * Runs the local service from the command line: parses the options, starts the service, prints its
 * banner as JSON and hands control to the run loop. Exit code 2 means bad options, 1 a failed
 * start.
 */
#include <iostream>
#include <string>
#include <vector>

#include "Json.h"
#include "LocalService.h"
#include "LocalServiceOptions.h"

int main(int argc, char** argv) {
    auto options = lumeno::LocalServiceOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::cerr << options.error().localizedDescription() << "\n" << lumeno::LocalServiceOptions::usage();
        return 2;
    }
    if (options->help) {
        std::cout << lumeno::LocalServiceOptions::usage();
        return 0;
    }
    lumeno::LocalService service(*options);
    if (auto status = service.start(); !status) {
        std::cerr << "LocalService: " << status.error().localizedDescription() << "\n";
        return 1;
    }
    service.stopOnSignals();
    // Printed after a successful start; endl flushes, so a reader on a pipe gets it before run
    // begins.
    std::cout << lumeno::Json::compact(service.banner()) << std::endl;
    service.run();
    return 0;
}
