#include "MicrophoneFormat.h"

#include <charconv>

namespace lumeno {

std::string MicrophoneFormat::decimal(double value) {
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".eEnN") == std::string::npos) text += ".0";  // not for 1e+20, inf, nan
    return text;
}

}  // namespace lumeno
