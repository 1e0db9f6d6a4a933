// The X11 display's two failures that GDK reports poorly: a server that refuses the connection
// at the start (no or a wrong X authorisation), and a connection that breaks while the
// application runs (its server or the compositor that runs XWayland ended).
#pragma once

#include <functional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkWindow GdkWindow;

namespace velmira::gtk {

// gtk_init_check, answering whether the toolkit opened its display. When the X server named by
// DISPLAY refused the connection (no or a wrong X authorisation), `refusal` is the one line
// that says so, with the server's reason, which then goes nowhere else; when none answered it
// stays empty.
bool openToolkitDisplay(int* argc, char*** argv, std::string& refusal);

// From now on a broken connection to `display` no longer ends the process from within the
// toolkit: `lost` runs on the main loop with the one line that says what happened, and nothing
// reaches the display any more. Called on the main thread; a later call replaces `lost` (an
// empty one: the loss is only kept quiet, as while the application takes itself apart).
void watchDisplayLoss(GdkDisplay* display, std::function<void(const std::string&)> lost);

// Where the pointer is relative to `window`, in the window's coordinates (GDK's units), asked
// of its X server; false when it cannot tell: the connection broke (or had broken before), or
// the pointer is on another X screen. Used instead of GDK's own query, which frees a pointer it
// never set whenever the server's answer does not come, as after a loss: the first query after
// the server ended would otherwise abort the application before it could say so.
bool pointerPosition(GdkWindow* window, double& x, double& y);

// The X server's time, read through a property change on `window` (which must select property
// changes, as GDK's toplevels do); 0 (CurrentTime) when it cannot tell. Used instead of GDK's
// own, whose wait for the change's event never ends once the connection broke: a show while
// the display goes away would spin there for good.
unsigned long serverTimeOf(GdkWindow* window);

}  // namespace velmira::gtk
