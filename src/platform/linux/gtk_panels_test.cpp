// The open and save panels on GTK, answered the way a user would: through the chooser dialog.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/app_identity.h"
#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_desktop_window.h"
#include "platform/linux/gtk_open_panel.h"
#include "platform/linux/gtk_save_panel.h"
#include "testing/platform/linux/gtk_test_environment.h"
#include "testing/temp_dir.h"

namespace velmira::gtk {
namespace {

using velmira::testing::runUntil;

class KeepOpen : public WindowDelegate {
 public:
  bool windowShouldClose() override { return false; }
  void windowDidResignKey() override {}
};

// The chooser dialog on screen (without a portal the native chooser is a GTK dialog).
GtkFileChooser* openChooser() {
  GtkFileChooser* found = nullptr;
  runUntil(
      [&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_FILE_CHOOSER(w->data);
        g_list_free(windows);
        return found != nullptr;
      },
      std::chrono::seconds(60));
  return found;
}

bool showsFileList(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return gtk_tree_view_get_model(GTK_TREE_VIEW(widget)) != nullptr;
  if (!GTK_IS_CONTAINER(widget)) return false;
  bool shown = false;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer found) {
        *static_cast<bool*>(found) = *static_cast<bool*>(found) || showsFileList(child);
      },
      &shown);
  return shown;
}

// Waits until the chooser shows its folder's files: it answers a confirmation only after that.
bool awaitFolderLoaded(GtkFileChooser* chooser) {
  return runUntil([&] { return showsFileList(GTK_WIDGET(chooser)); }, std::chrono::seconds(60));
}

TEST(GtkPanels, SavePanelProposesTheNameAndAnswersTheChoice) {
  velmira::testing::TempDir temp;
  GtkSavePanel panel;
  std::optional<std::optional<std::filesystem::path>> answer;
  panel.begin({"report.txt", temp.path()}, [&](auto chosen) { answer = chosen; });
  GtkFileChooser* chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "report.txt");
  g_free(name);
  // As a user confirms, once the folder has loaded: the dialog checks the name first.
  ASSERT_TRUE(awaitFolderLoaded(chooser));
  GtkWidget* save = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(save, nullptr);
  gtk_button_clicked(GTK_BUTTON(save));
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(*answer, temp / "report.txt");

  answer.reset();
  panel.begin({"other.txt", std::nullopt}, [&](auto chosen) { answer = chosen; });
  chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(*answer, std::nullopt);
}

// The chooser's folder once it has settled on one (it does so as it loads).
std::optional<std::filesystem::path> currentFolder(GtkFileChooser* chooser) {
  std::optional<std::filesystem::path> path;
  runUntil(
      [&] {
        char* folder = gtk_file_chooser_get_current_folder(chooser);
        if (folder) path = folder;
        g_free(folder);
        return path.has_value();
      },
      std::chrono::seconds(10));
  return path;
}

// Where the caller names no folder, a panel starts in one the user knows (and where a typed name
// or path means something), never on GTK's "Recent" view or the process's working folder.
TEST(GtkPanels, PanelsWithoutAFolderStartInTheUsersOwn) {
  velmira::testing::TempDir temp;
  const auto home = homeFolder();
  ASSERT_NE(home, std::filesystem::current_path());
  std::error_code error;
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  EXPECT_EQ(defaultSaveFolder(), downloads && std::filesystem::is_directory(downloads, error)
                                     ? std::filesystem::path(downloads)
                                     : home);

  GtkSavePanel save;
  std::optional<std::optional<std::filesystem::path>> saved;
  save.begin({"report.txt", std::nullopt}, [&](auto chosen) { saved = chosen; });
  GtkFileChooser* chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(currentFolder(chooser), defaultSaveFolder());
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(runUntil([&] { return saved.has_value(); }, std::chrono::seconds(60)));

  GtkApplicationPort app;
  KeepOpen delegate;
  GtkDesktopWindow window({Rect{0, 0, 300, 200}, "Velmira"}, delegate, app);
  GtkOpenPanel open;
  for (const bool folders : {true, false}) {
    OpenPanelOptions options;
    options.canChooseDirectories = folders;
    options.canChooseFiles = !folders;
    std::optional<std::optional<OpenPanel::Items>> answer;
    open.beginSheetForItems(window, options, [&](auto chosen) { answer = chosen; });
    chooser = openChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(currentFolder(chooser), home) << folders;
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, std::chrono::seconds(60)));
  }
}

TEST(GtkPanels, OpenPanelIsASheetOfTheWindow) {
  velmira::testing::TempDir temp;
  std::filesystem::create_directory(temp / "library");
  GtkApplicationPort app;
  KeepOpen delegate;
  GtkDesktopWindow window({Rect{0, 0, 300, 200}, "Velmira"}, delegate, app);
  GtkOpenPanel panel;
  std::optional<std::optional<std::filesystem::path>> answer;
  OpenPanelOptions options;
  options.canChooseDirectories = true;
  options.directory = temp.path();
  panel.beginSheet(window, options, [&](auto chosen) { answer = chosen; });
  EXPECT_TRUE(window.hasSheet());
  GtkFileChooser* chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, (temp / "library").c_str()));
  // The selection holds once the folder has loaded; until then the folder itself is chosen.
  ASSERT_TRUE(runUntil(
      [&] {
        char* chosen = gtk_file_chooser_get_filename(chooser);
        const bool selected = chosen && temp / "library" == chosen;
        g_free(chosen);
        return selected;
      },
      std::chrono::seconds(60)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(*answer, temp / "library");
  EXPECT_FALSE(window.hasSheet());
}

TEST(GtkPanels, OpenPanelAnswersEveryItemOfAMultipleSelection) {
  velmira::testing::TempDir temp;
  for (const char* name : {"a.txt", "b.txt"}) velmira::testing::writeFile(temp / name, name);
  GtkApplicationPort app;
  KeepOpen delegate;
  GtkDesktopWindow window({Rect{0, 0, 300, 200}, "Velmira"}, delegate, app);
  GtkOpenPanel panel;
  std::optional<std::optional<OpenPanel::Items>> answer;
  OpenPanelOptions options;
  options.canChooseFiles = true;
  options.allowsMultipleSelection = true;
  options.directory = temp.path();
  panel.beginSheetForItems(window, options, [&](auto chosen) { answer = chosen; });
  GtkFileChooser* chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  // As Ctrl+A in the list does, once the folder has loaded: both files are then selected.
  ASSERT_TRUE(awaitFolderLoaded(chooser));
  ASSERT_TRUE(runUntil(
      [&] {
        gtk_file_chooser_select_all(chooser);
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        const auto selected = g_slist_length(files);
        g_slist_free_full(files, g_free);
        return selected == 2;
      },
      std::chrono::seconds(60)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(*answer);
  auto items = **answer;
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (OpenPanel::Items{temp / "a.txt", temp / "b.txt"}));
}

}  // namespace
}  // namespace velmira::gtk
