/*
 * Converts between seconds since 1970 and UTC timestamps ending in Z. Parsing takes an optional
 * fraction of any length, while formatting writes three digits or none.
 */
#include "Iso8601.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace lumeno::Iso8601 {

std::string format(double secondsSince1970, bool milliseconds) {
    if (!std::isfinite(secondsSince1970)) secondsSince1970 = 0;
    // Floor keeps the fraction non-negative before 1970: -0.25 becomes second -1 plus 750
    // milliseconds.
    double whole = std::floor(secondsSince1970);
    auto millis = static_cast<int>(std::floor((secondsSince1970 - whole) * 1000.0));
    // A tiny negative input such as -1e-20 leaves a fraction that rounds to 1.0, which would print
    // as 1000.
    if (millis > 999) millis = 999;
    auto seconds = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[96];
    if (milliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buffer;
}

std::optional<double> parse(const std::string& text) {
    int year, month, day, hour, minute, second, consumed = 0;
    // %2d also matches a single digit, so the count of 19 characters is what demands full-width
    // fields.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        consumed != 19) {
        return std::nullopt;
    }
    double fraction = 0;
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        std::size_t start = ++pos;
        double scale = 0.1;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // Exactly one character, the Z, may remain; numeric offsets are refused.
    if (pos + 1 != text.size() || text[pos] != 'Z') return std::nullopt;
    // Second 60 is let through for leap seconds, and timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, whatever the local time zone.
    return static_cast<double>(timegm(&tm)) + fraction;
}

}  // namespace lumeno::Iso8601
