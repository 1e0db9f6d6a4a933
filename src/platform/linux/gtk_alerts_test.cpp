// Alerts as GTK dialogs: page texts stay plain text, the sheet state follows the dialog, and the
// answer is the chosen button's index.
#include "platform/linux/gtk_alerts.h"

#include <gtest/gtest.h>

#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_desktop_window.h"
#include "testing/platform/linux/gtk_test_environment.h"

namespace velmira::gtk {
namespace {

// Refuses every close so the window stays open for the whole test.
class AlwaysOpen : public WindowDelegate {
 public:
  bool windowShouldClose() override { return false; }
  void windowDidResignKey() override {}
};

// Returns the last visible message dialog among the toplevels; a dialog already answered is
// destroyed, so it no longer counts.
GtkMessageDialog* openDialog() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_MESSAGE_DIALOG(w->data);
  g_list_free(windows);
  return found;
}

TEST(GtkAlerts, SheetShowsPageTextLiterallyAndAnswersTheButton) {
  GtkApplicationPort app;
  AlwaysOpen delegate;
  GtkDesktopWindow window({Rect{0, 0, 300, 200}, "Velmira"}, delegate, app);
  GtkAlerts alerts;
  // -2 is no answer done can give, so an unchanged value would show that done never ran.
  int answer = -2;
  // Markup, format directives and an ampersand, all of which must come back unchanged.
  const std::string text = "<b>Unsaved</b> %s %n & more";
  alerts.beginSheet(window, {text, "_Details <i>here</i>", {"_Discard", "Cancel"}},
                    [&](int chosen) { answer = chosen; });
  // beginSheet registered the dialog with the GtkDesktopWindow.
  EXPECT_TRUE(window.hasSheet());
  GtkMessageDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  gchar* shown = nullptr;
  gboolean markup = TRUE;
  g_object_get(dialog, "text", &shown, "use-markup", &markup, nullptr);
  EXPECT_EQ(std::string(shown), text);
  EXPECT_FALSE(markup);
  g_free(shown);
  // Button titles are labels, not mnemonics: the underscore stays.
  GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(first)), "_Discard");
  EXPECT_FALSE(gtk_button_get_use_underline(GTK_BUTTON(first)));

  // Index 1 is "Cancel"; done runs before gtk_dialog_response returns, and the sheet is ended.
  gtk_dialog_response(GTK_DIALOG(dialog), 1);
  EXPECT_EQ(answer, 1);
  EXPECT_FALSE(window.hasSheet());

  // Closed any other way: -1. No buttons given: one "OK".
  alerts.runModal({"Plain", "", {}}, [&](int chosen) { answer = chosen; });
  // The modal alert has no sheet window, and its empty informative text leaves out the secondary
  // text.
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
  // GTK_RESPONSE_DELETE_EVENT is negative, so the answer is -1.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(answer, -1);
}

}  // namespace
}  // namespace velmira::gtk
