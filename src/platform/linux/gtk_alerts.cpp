/*
 * Shows alerts as GTK message dialogs. makeDialog builds a warning dialog whose texts and button
 * titles are plain text, with each button answering with its index. show ties a heap Pending to
 * the dialog's response signal and presents the dialog modally. onResponse maps the answer, ends
 * any sheet, destroys the dialog and only then calls done. beginSheet also registers the dialog as
 * a sheet when the window is a GtkDesktopWindow.
 */
#include "platform/linux/gtk_alerts.h"

#include <gtk/gtk.h>

#include "platform/linux/gtk_desktop_window.h"

namespace velmira::gtk {

namespace {

constexpr char kDefaultButton[] = "OK";

struct Pending {
  std::function<void(int)> done;
  GtkDesktopWindow* sheetOf = nullptr;
  int buttons = 0;
};

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Any response outside the buttons becomes -1. With two buttons, 1 stays 1, and the negative
  // GTK_RESPONSE_DELETE_EVENT of a closed window gives -1.
  const int chosen = response >= 0 && response < pending->buttons ? response : -1;
  if (pending->sheetOf) pending->sheetOf->endSheet(dialog);
  // Taken out before the destroy, which frees pending along with done.
  auto done = std::move(pending->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending` with the handler
  if (done) done(chosen);
}

GtkWidget* makeDialog(const AlertSpec& alert) {
  // Texts go in as properties: a page text is never read as markup or a format.
  GtkWidget* dialog = GTK_WIDGET(g_object_new(
      GTK_TYPE_MESSAGE_DIALOG, "message-type", GTK_MESSAGE_WARNING, "buttons", GTK_BUTTONS_NONE,
      "text", alert.messageText.c_str(), "use-markup", FALSE, "secondary-text",
      alert.informativeText.empty() ? nullptr : alert.informativeText.c_str(),
      "secondary-use-markup", FALSE, nullptr));
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmira");
  std::vector<std::string> titles = alert.buttons;
  // No titles gives one OK button; show counts it as one too.
  if (titles.empty()) titles.emplace_back(kDefaultButton);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    GtkWidget* button = gtk_button_new_with_label(titles[i].c_str());
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
  }
  // Response 0, the first button, is the default.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  return dialog;
}

void show(GtkWidget* dialog, const AlertSpec& alert, std::function<void(int)> done,
          GtkDesktopWindow* sheetOf) {
  auto* pending = new Pending{std::move(done), sheetOf,
                              static_cast<int>(alert.buttons.empty() ? 1 : alert.buttons.size())};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(onResponse), pending,
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void GtkAlerts::runModal(const AlertSpec& alert, std::function<void(int)> done) {
  show(makeDialog(alert), alert, std::move(done), nullptr);
}

void GtkAlerts::beginSheet(Window& window, const AlertSpec& alert, std::function<void(int)> done) {
  GtkWidget* dialog = makeDialog(alert);
  // Null for any other Window; the dialog is then shown modally with no sheet.
  auto* desktop = dynamic_cast<GtkDesktopWindow*>(&window);
  if (desktop) desktop->beginSheet(dialog, GTK_WINDOW(dialog));
  show(dialog, alert, std::move(done), desktop);
}

}  // namespace velmira::gtk
