/*
 * Shows a native file chooser as a modal sheet of a desktop window and reports the result once.
 * beginSheetForItems configures the chooser and records a sheet under the chooser pointer as
 * token. It then hands a heap Pending to the response handler. onResponse owns that Pending,
 * collects the filenames and ends the sheet with the same token. It releases the chooser and calls
 * done with the paths, or with nullopt on cancel.
 */
#include "platform/linux/gtk_open_panel.h"

#include <gtk/gtk.h>

#include "common/app_identity.h"
#include "platform/linux/gtk_desktop_window.h"

namespace velmira::gtk {

namespace {

struct Pending {
  std::function<void(std::optional<OpenPanel::Items>)> done;
  GtkDesktopWindow* sheetOf = nullptr;
};

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<OpenPanel::Items> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    OpenPanel::Items items;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* file = files; file; file = file->next)
      items.emplace_back(static_cast<const char*>(file->data));
    g_slist_free_full(files, g_free);
    // An accepted response with no filenames reports nullopt, the same as a cancel.
    if (!items.empty()) chosen = std::move(items);
  }
  // The chooser pointer is the token given to beginSheet, so this ends that sheet.
  if (pending->sheetOf) pending->sheetOf->endSheet(dialog);
  // Drops the reference gtk_file_chooser_native_new returned.
  g_object_unref(dialog);
  if (pending->done) pending->done(std::move(chosen));
}

}  // namespace

void GtkOpenPanel::beginSheetForItems(Window& window, const OpenPanelOptions& options,
                                      std::function<void(std::optional<Items>)> done) {
  // For any other Window the chooser gets no parent and no sheet is recorded.
  auto* desktop = dynamic_cast<GtkDesktopWindow*>(&window);
  // Folder mode only when folders may be chosen and files may not; when both may, the chooser
  // opens files.
  const bool folders = options.canChooseDirectories && !options.canChooseFiles;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, desktop ? desktop->gtkWindow() : nullptr,
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  auto* fileChooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fileChooser, options.allowsMultipleSelection);
  gtk_file_chooser_set_create_folders(fileChooser, options.canCreateDirectories);
  gtk_file_chooser_set_local_only(fileChooser, TRUE);
  if (!options.allowedContentTypes.empty() && !folders) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& type : options.allowedContentTypes)
      gtk_file_filter_add_mime_type(filter, type.c_str());
    gtk_file_chooser_set_filter(fileChooser, filter);
  }
  // Where the page names no folder, the home: GTK would open on its "Recent" view, where a
  // typed path leads nowhere.
  std::filesystem::path start;
  // If the home cannot be found, start stays empty and GTK keeps its own default folder.
  try {
    start = options.directory ? *options.directory : homeFolder();
  } catch (const std::exception&) {
  }
  if (!start.empty()) gtk_file_chooser_set_current_folder(fileChooser, start.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // A null dialog, since a native chooser has no GtkWindow to bring forward with the workspace.
  if (desktop) desktop->beginSheet(chooser, nullptr);
  auto* pending = new Pending{std::move(done), desktop};
  g_signal_connect(chooser, "response", G_CALLBACK(onResponse), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace velmira::gtk
