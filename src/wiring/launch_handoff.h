// What the program the user starts (Contents/MacOS/Velmira) hands the desktop program beside it
// (Contents/MacOS/velmira-desktop) when it execs it: the single-instance lock, taken before any
// toolkit was loaded, and the reopen channel's listening socket made with it, as inherited
// descriptors named by options ahead of the user's own arguments (the lock's first). The three
// stop signals stay blocked across the exec, so one sent in between waits for the desktop
// program's StopSignals.
#pragma once

#include <string_view>

namespace velmira::wiring {

inline constexpr std::string_view kDesktopProgram = "velmira-desktop";
inline constexpr std::string_view kHandedLockOption = "--single-instance-lock";
// The first argument of a start made by an installed update (the new bundle's launcher, started
// by the old instance as it quits): wait for the lock the old instance still holds, instead of
// handing it a reopen request. Not passed on to the desktop program.
inline constexpr std::string_view kRelaunchOption = "--relaunch-after-update";
inline constexpr std::string_view kHandedReopenOption = "--reopen-channel";

}  // namespace velmira::wiring
