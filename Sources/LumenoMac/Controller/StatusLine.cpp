#include "Controller/StatusLine.h"

#include "Text.h"

namespace lumeno::StatusLine {

std::string menuLine(const std::string& text) {
    std::string line = text;
    for (auto& c : line) {
        if (c == '\n') c = ' ';
    }
    if (Text::length(line) <= maximumLength) return line;
    return Text::prefix(line, maximumLength - 1) + "…";
}

}  // namespace lumeno::StatusLine
