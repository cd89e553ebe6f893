#pragma once

// The words user-visible texts use for the computer and its parts, kept together so the wording
// a Linux user reads can be checked and changed in one place. Wire keys, event names, journal
// fields and diagnostic stage names do not use these.
namespace lumeno::PlatformWords {

inline constexpr const char* thisComputer = "this computer";
inline constexpr const char* thisComputerTitle = "This Computer";  // in title-case buttons
inline constexpr const char* panel = "panel";
inline constexpr const char* laptopLid = "laptop lid";
inline constexpr const char* audioService = "the audio service";
inline constexpr const char* theSystem = "the system";
inline constexpr const char* theSystemAtStart = "The system";  // at the start of a sentence
inline constexpr const char* systemAdjective = "system";       // "system crash reports"
inline constexpr const char* approvalPrompt = "the system's approval prompt";
inline constexpr const char* packageManager = "the system's package manager";

}  // namespace lumeno::PlatformWords
