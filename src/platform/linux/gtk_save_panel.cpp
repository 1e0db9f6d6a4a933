#include "platform/linux/gtk_save_panel.h"

#include <gtk/gtk.h>

#include <memory>

#include "common/app_identity.h"

namespace velmira::gtk {

namespace {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  g_object_unref(dialog);
  if (*done) (*done)(std::move(chosen));
}

}  // namespace

std::optional<std::filesystem::path> defaultSaveFolder() {
  std::error_code error;
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      downloads && std::filesystem::is_directory(downloads, error))
    return downloads;
  try {
    return homeFolder();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void GtkSavePanel::begin(const SavePanelOptions& options, Done done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* fileChooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(fileChooser, TRUE);
  gtk_file_chooser_set_create_folders(fileChooser, TRUE);
  gtk_file_chooser_set_local_only(fileChooser, TRUE);
  const auto start = options.directory ? options.directory : defaultSaveFolder();
  if (start) gtk_file_chooser_set_current_folder(fileChooser, start->c_str());
  // The proposed name is text for the name field, never a path to follow.
  gtk_file_chooser_set_current_name(fileChooser, options.nameFieldValue.c_str());
  g_signal_connect(chooser, "response", G_CALLBACK(onResponse), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace velmira::gtk
