#include "platform/linux/ayatana_status_bar.h"

#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_menus.h"

namespace velmira::gtk {

namespace {

constexpr char kDefaultId[] = "velmira";
constexpr std::chrono::milliseconds kMenuRefresh{250};
constexpr char kSymbolicSuffix[] = "-symbolic";
// Freedesktop icon names standing in for the platform's symbol images.
std::string symbolIcon(const std::string& name) {
  return name == "macwindow" ? "window-new" : name;
}

// Puts `folder` on the default icon theme's search path unless it is there. The indicator
// library does the same when it falls back to a tray icon (no status-notifier host), but its
// search reads past the end of the path list whenever the folder is not on it yet.
void ensureOnIconSearchPath(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = folder == path[i];
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

class AyatanaStatusItem final : public StatusItem {
 public:
  explicit AyatanaStatusItem(GtkApplicationPort& app) : app_(app) {}
  ~AyatanaStatusItem() override { remove(); }

  bool hasButton() const override { return true; }
  void setAutosaveName(const std::string& name) override { id_ = name; }
  void setVisible(bool visible) override {
    visible_ = visible;
    if (visible) ensureIndicator();
    if (indicator_)
      app_indicator_set_status(
          indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  bool setImageFile(const std::filesystem::path& file, Size, bool isTemplate) override {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    // Hosts look icons up by name in a theme path: the file's folder, its name without the
    // extension.
    iconFolder_ = file.parent_path().string();
    icon_ = file.stem().string();
    // A template follows the panel's colours: hosts recolour an icon whose name ends in
    // "-symbolic", so its symbolic form beside it is the one shown.
    const std::string symbolic = icon_ + kSymbolicSuffix;
    if (isTemplate && std::filesystem::is_regular_file(
                          file.parent_path() / (symbolic + file.extension().string()), error))
      icon_ = symbolic;
    applyIcon();
    return true;
  }
  void setSymbolImage(const std::string& name, const std::string& description, Size,
                      bool) override {
    iconFolder_.clear();
    icon_ = symbolIcon(name);
    description_ = description;
    applyIcon();
  }
  void setToolTip(const std::string& text) override {
    title_ = text;
    if (indicator_) app_indicator_set_title(indicator_, title_.c_str());
  }
  void setAccessibility(const std::string& label, const std::string&) override {
    description_ = label;
    applyIcon();
  }
  void setAction(std::function<void(StatusClick)> pressed) override {
    pressed_ = std::move(pressed);
  }
  void setMenuSource(std::function<std::shared_ptr<Menu>()> source) override {
    source_ = std::move(source);
    refreshMenu();
  }
  void setEnabled(bool enabled) override {
    enabled_ = enabled;
    signature_.clear();
    refreshMenu();
  }
  // The host pops the menu up itself; there is nothing to pop up from here.
  void popUpMenu(std::shared_ptr<Menu>) override {}

  void remove() {
    if (graceTimer_) g_source_remove(graceTimer_);
    if (refreshTimer_) g_source_remove(refreshTimer_);
    graceTimer_ = refreshTimer_ = 0;
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
      indicator_ = nullptr;
      app_.setNeedsTaskbarEntry(false);
    }
    if (menu_) g_object_unref(menu_);
    menu_ = nullptr;
  }

 private:
  void ensureIndicator() {
    if (indicator_) return;
    indicator_ = app_indicator_new(id_.empty() ? kDefaultId : id_.c_str(), "",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    applyIcon();
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnection),
                     this);
    signature_.clear();
    refreshMenu();
    refreshTimer_ = g_timeout_add(static_cast<guint>(kMenuRefresh.count()), onRefresh, this);
    // A host that has not taken the item by now is taken to be absent.
    graceTimer_ = g_timeout_add(static_cast<guint>(kStatusHostGrace.count()), onGrace, this);
  }

  void applyIcon() {
    if (!indicator_ || icon_.empty()) return;
    if (!iconFolder_.empty()) {
      ensureOnIconSearchPath(iconFolder_);
      app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
    }
    app_indicator_set_icon_full(indicator_, icon_.c_str(), description_.c_str());
  }

  void refreshMenu() {
    if (!indicator_ || !source_) return;
    std::shared_ptr<Menu> menu = source_();
    if (!menu) menu = std::make_shared<Menu>();
    const std::string signature = menuSignature(*menu) + (enabled_ ? "" : "disabled");
    if (signature == signature_) return;
    signature_ = signature;
    // One menu for the item's life, its items replaced: hosts follow the exported menu.
    if (!menu_) {
      menu_ = GTK_MENU(gtk_menu_new());
      g_object_ref_sink(menu_);
      app_indicator_set_menu(indicator_, menu_);
    }
    GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
    const MenuItem* firstItem = menu->items.empty() ? nullptr : menu->items.front().get();
    appendMenuItems(menu_, *menu, [this, firstItem](const MenuItem& item) {
      // The first item is the middle click's too, which a host sends at any moment: it acts on
      // the menu as it is now (show when hidden, hide when shown), not as the last refresh
      // left it.
      std::shared_ptr<Menu> now;
      if (&item == firstItem && source_) now = source_();
      const MenuItem& acting =
          now && !now->items.empty() && now->items.front() ? *now->items.front() : item;
      if (acting.standardAction == StandardAction::terminate)
        app_.terminate();
      else if (acting.action)
        acting.action();
      signature_.clear();  // what the menu shows may have changed
    });
    GList* all = gtk_container_get_children(GTK_CONTAINER(menu_));
    GtkWidget* first = nullptr;
    for (GList* child = all; child; child = child->next) {
      if (g_list_find(old, child->data)) continue;
      if (!first) first = GTK_WIDGET(child->data);
      if (!enabled_) gtk_widget_set_sensitive(GTK_WIDGET(child->data), FALSE);
    }
    g_list_free(all);
    // A middle click runs the first item: show when hidden, hide when shown.
    app_indicator_set_secondary_activate_target(indicator_, enabled_ ? first : nullptr);
    for (GList* child = old; child; child = child->next)
      gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(old);
  }

  static gboolean onRefresh(gpointer self) {
    static_cast<AyatanaStatusItem*>(self)->refreshMenu();
    return G_SOURCE_CONTINUE;
  }
  static gboolean onGrace(gpointer self) {
    auto* item = static_cast<AyatanaStatusItem*>(self);
    item->graceTimer_ = 0;
    if (!item->connected_) item->app_.setNeedsTaskbarEntry(true);
    return G_SOURCE_REMOVE;
  }
  static void onConnection(AppIndicator*, gboolean connected, gpointer self) {
    auto* item = static_cast<AyatanaStatusItem*>(self);
    item->connected_ = connected;
    // A host that comes (or goes) later moves the way in back to (or away from) the item.
    if (!item->graceTimer_) item->app_.setNeedsTaskbarEntry(!connected);
  }

  GtkApplicationPort& app_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::string id_, icon_, iconFolder_, description_, title_, signature_;
  std::function<void(StatusClick)> pressed_;
  std::function<std::shared_ptr<Menu>()> source_;
  bool visible_ = false;
  bool enabled_ = true;
  bool connected_ = false;
  unsigned graceTimer_ = 0;
  unsigned refreshTimer_ = 0;
};

}  // namespace

std::shared_ptr<StatusItem> AyatanaStatusBar::makeSquareItem() {
  return std::make_shared<AyatanaStatusItem>(app_);
}

void AyatanaStatusBar::removeItem(const std::shared_ptr<StatusItem>& item) {
  if (auto* ayatana = dynamic_cast<AyatanaStatusItem*>(item.get())) ayatana->remove();
}

}  // namespace velmira::gtk
