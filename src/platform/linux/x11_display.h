// The X11 display's two failures that GDK reports poorly: a server that refuses the connection
// at the start (no or a wrong X authorisation), and a connection that breaks while the
// application runs (its server or the compositor that runs XWayland ended).
#pragma once

#include <functional>
#include <optional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;

namespace velmira::gtk {

// Before the toolkit opens the display: the one line that says why the X server named by
// DISPLAY refused the connection, or none (it accepted it, or none answered: the toolkit then
// says that it needs a display). The server's own reason goes into that line instead of
// straight to standard error.
std::optional<std::string> x11ConnectionRefusal();

// From now on a broken connection to `display` no longer ends the process from within the
// toolkit: `lost` runs on the main loop with the one line that says what happened, and nothing
// reaches the display any more. Called on the main thread; a later call replaces `lost` (an
// empty one: the loss is only kept quiet, as while the application takes itself apart).
void watchDisplayLoss(GdkDisplay* display, std::function<void(const std::string&)> lost);

}  // namespace velmira::gtk
