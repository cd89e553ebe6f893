/*
 * Counts and cuts text by grapheme cluster, using utf8proc to decode and to find breaks. Both
 * public functions walk the text through clusters, which reports the byte offset where each later
 * character starts and lets the callback end the walk early.
 */
#include "Text.h"

#include <utf8proc.h>

namespace lumeno::Text {

namespace {
// Calls `boundary(offset)` at the start of each character after the first; stops when it returns false.
template <typename F>
void clusters(std::string_view text, F&& boundary) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t offset = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (offset < size) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t step = utf8proc_iterate(bytes + offset, size - offset, &cp);
        bool invalid = step <= 0;
        if (invalid) {
            // A byte that does not decode advances the walk by one and becomes -1, which forces a
            // break both before and after it.
            step = 1;
            cp = -1;
        }
        if (previous != -2 && offset > 0) {
            bool breakHere = invalid || previous == -1 || utf8proc_grapheme_break_stateful(previous, cp, &state);
            if (breakHere && !boundary(static_cast<std::size_t>(offset))) return;
        }
        if (invalid) state = 0;
        previous = cp;
        offset += step;
    }
}
}  // namespace

std::size_t length(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t count = 1;
    clusters(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefix(std::string_view text, std::size_t count) {
    if (count == 0) return {};
    std::size_t seen = 1;
    std::size_t end = text.size();
    clusters(text, [&](std::size_t offset) {
        // For "abc" and a count of 2, offset 1 raises seen to 2 and offset 2 becomes the end,
        // giving "ab". Shorter text is returned whole.
        if (seen == count) {
            end = offset;
            return false;
        }
        ++seen;
        return true;
    });
    return std::string(text.substr(0, end));
}

}  // namespace lumeno::Text
