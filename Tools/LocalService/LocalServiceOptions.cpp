/*
 * Turns the command line into a checked set of options or a usage error. parse() walks the
 * arguments once, converting values and checking their ranges as they come, and then checks the
 * rules that involve several options. A repeated option keeps its last value.
 */
#include "LocalServiceOptions.h"

#include <charconv>

namespace lumeno {

namespace {

Error usageError(const std::string& message) {
    return Error::make("LocalService", 2, message);
}

}  // namespace

const char* LocalServiceOptions::usage() {
    return "Usage: LocalService --state DIR [--port N] [--auto-approve] [--lease-seconds S]\n"
           "                    [--cert FILE --key FILE [--ca FILE]] [--control-token-file FILE]\n"
           "Serves the Lumeno service API over TLS on 127.0.0.1 and prints one JSON line:\n"
           "{\"ca_file\", \"origin\", \"state_dir\", \"control_token\", \"pid\"}.\n";
}

Result<LocalServiceOptions> LocalServiceOptions::parse(const std::vector<std::string>& arguments) {
    LocalServiceOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& name = arguments[i];
        // Takes the next argument and moves `i` past it, so the loop does not read the value as an
        // option. `name` still refers to the option itself. With "--port" as the last argument
        // there is no value, and the result is empty.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--auto-approve") {
            options.autoApprove = true;
        } else if (name == "--port" || name == "--state" || name == "--cert" || name == "--key" || name == "--ca" ||
                   name == "--lease-seconds" || name == "--control-token-file") {
            auto text = value();
            if (!text || text->empty()) return usageError(name + " needs a value");
            if (name == "--port") {
                unsigned port = 0;
                auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
                // The number must fill the whole text: "80x" stops at the "x" and is refused.
                // 65535 passes and 65536 does not, while 0 is allowed.
                if (ec != std::errc() || end != text->data() + text->size() || port > 65535) {
                    return usageError("--port must be a number from 0 to 65535");
                }
                options.port = static_cast<std::uint16_t>(port);
            } else if (name == "--lease-seconds") {
                double seconds = 0;
                auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
                // Written as !(seconds > 0) so that "nan", which from_chars accepts, is refused
                // along with 0 and negative numbers.
                if (ec != std::errc() || end != text->data() + text->size() || !(seconds > 0) || seconds > 86400) {
                    return usageError("--lease-seconds must be a number of seconds from 0 to 86400");
                }
                options.leaseSeconds = seconds;
            } else if (name == "--state") {
                options.stateDirectory = *text;
            } else if (name == "--cert") {
                options.certificateFile = *text;
            } else if (name == "--key") {
                options.keyFile = *text;
            } else if (name == "--ca") {
                options.caFile = *text;
            } else {
                options.controlTokenFile = *text;
            }
        } else {
            return usageError("Unknown argument " + name);
        }
    }
    // Help skips the checks below, so "--help" works without "--state". A bad argument is still
    // refused, because the loop has already seen them all.
    if (options.help) return options;
    if (options.stateDirectory.empty()) return usageError("--state is required");
    // The two differ when exactly one of them was given.
    if (options.certificateFile.has_value() != options.keyFile.has_value()) {
        return usageError("--cert and --key go together");
    }
    if (options.caFile && !options.certificateFile) return usageError("--ca needs --cert and --key");
    return options;
}

}  // namespace lumeno
