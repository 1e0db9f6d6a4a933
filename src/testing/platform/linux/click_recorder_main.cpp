// For tests only: a native window of whichever GDK backend the environment selects (Wayland in
// the compositor tests) that covers its output and writes "ready" once shown, then one "press"
// line for every button press that reaches it.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean pressed(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS) std::printf("press %d %d\n", int(event->x), int(event->y));
  std::fflush(stdout);
  return TRUE;
}

gboolean shown(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "click recorder");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  // Over the whole output: maximised where a window manager does it, else at its full size.
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(pressed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
