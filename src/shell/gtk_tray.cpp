// The tray icon: a StatusNotifierItem through AyatanaAppIndicator, and a
// plain status icon while no tray host is there. StatusNotifierItem hosts
// open the menu on a left click; there "Open Halvi" is the first item, and
// a middle click activates it directly.
#include <libayatana-appindicator/app-indicator.h>

#include "gtk_internal.hpp"
#include "logging.hpp"

extern "C" {
// An AppIndicator subclass with no fields of its own, made only so that its class can take the
// fallback and unfallback hooks below.
struct HalviIndicator {
  AppIndicator parent;
};
struct HalviIndicatorClass {
  AppIndicatorClass parent_class;
};
}

namespace halvi::gtk {

// Builds the tray menu and the indicator once; status_ and show_item_ point into menu_, which the
// tray holds by its own reference.
class Tray final : public shell::TrayStatusItem, public std::enable_shared_from_this<Tray> {
 public:
  Tray(GtkHost& host, shell::TraySpec spec) : host_(host), spec_(std::move(spec)) {}
  ~Tray() override = default;  // lives until the process ends
  Status build();
  Status set_text(std::string text) override;

  GtkStatusIcon* make_fallback();
  void drop_fallback(GtkStatusIcon* icon);
  void icon_event(const shell::TrayIconEvent& event) {
    if (spec_.on_icon_event) spec_.on_icon_event(event);
  }
  // Opens the menu under the pointer with no triggering event.
  void popup_menu() { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); }

 private:
  GtkWidget* build_menu(const std::vector<shell::MenuItem>& items);
  std::string write_icon();

  GtkHost& host_;
  shell::TraySpec spec_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Set while the menu is built: status_ to the last Status item, show_item_ to the first Action
  // with id "show", in submenus too.
  GtkWidget* status_ = nullptr;
  GtkWidget* show_item_ = nullptr;
};

namespace {

using logging::shell_target;
// Key under which the Tray pointer is stored on the indicator and on a fallback icon; tray_of
// gives null where it was never stored.
const char* const tray_key = "halvi-tray";

Tray* tray_of(gpointer object) { return static_cast<Tray*>(g_object_get_data(G_OBJECT(object), tray_key)); }

// If the indicator asks for a fallback before build has stored the tray pointer, no status icon is
// made.
GtkStatusIcon* fallback_cb(AppIndicator* indicator) {
  Tray* tray = tray_of(indicator);
  return tray ? tray->make_fallback() : nullptr;
}

void unfallback_cb(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (Tray* tray = tray_of(indicator)) tray->drop_fallback(icon);
}

// Only logs which way the tray is shown; nothing else follows from a change.
void connection_cb(AppIndicator*, gboolean connected, gpointer) {
  logging::get(shell_target)
      ->info(connected ? "tray: registered with the tray host" : "tray: no tray host, using a status icon");
}

// One per action entry; the closure's destroy function frees it when the entry's handler goes
// away.
struct ItemData {
  GtkHost* host;
  std::string id;
};

void item_cb(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  d->host->menu_chosen(d->id);
}

}  // namespace
}  // namespace halvi::gtk

// Defines halvi_indicator_get_type and needs the class_init and init functions that follow.
G_DEFINE_TYPE(HalviIndicator, halvi_indicator, APP_INDICATOR_TYPE)

static void halvi_indicator_class_init(HalviIndicatorClass* klass) {
  AppIndicatorClass* parent = APP_INDICATOR_CLASS(klass);
  parent->fallback = halvi::gtk::fallback_cb;
  parent->unfallback = halvi::gtk::unfallback_cb;
}

static void halvi_indicator_init(HalviIndicator*) {}

namespace halvi::gtk {

GtkWidget* Tray::build_menu(const std::vector<shell::MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = nullptr;
    // Only Separator, Submenu, Status and Action entries reach the menu; Standard skips the append
    // through continue.
    switch (item.kind) {
      case shell::MenuItem::Kind::Separator:
        entry = gtk_separator_menu_item_new();
        break;
      case shell::MenuItem::Kind::Submenu:
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children));
        break;
      case shell::MenuItem::Kind::Standard:
        continue;  // not offered in the tray
      case shell::MenuItem::Kind::Status:
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        // A Status entry only shows text: it cannot be chosen, and set_text changes its label.
        gtk_widget_set_sensitive(entry, FALSE);
        status_ = entry;
        break;
      case shell::MenuItem::Kind::Action:
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(item_cb), new ItemData{&host_, item.id},
            [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
        // The first "show" action found, at any depth, becomes the middle-click target in build.
        if (item.id == "show" && show_item_ == nullptr) show_item_ = entry;
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Writes the host's icon as halvi-tray.png in tray_dir (made with mode 0700) and returns the bare
// name, which the indicator looks up under icon-theme-path; an empty name means no icon, or that
// saving failed and was logged.
std::string Tray::write_icon() {
  if (host_.icon() == nullptr) return "";
  g_mkdir_with_parents(host_.tray_dir().c_str(), 0700);
  std::string name = "halvi-tray";
  std::string path = host_.tray_dir() + "/" + name + ".png";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(host_.icon(), path.c_str(), "png", &error, nullptr)) {
    logging::get(shell_target)->warn("tray: icon not written: {}", error ? error->message : "");
    g_clear_error(&error);
    return "";
  }
  return name;
}

Status Tray::build() {
  menu_ = build_menu(spec_.menu);
  // The new menu is floating; sinking it makes the tray its owner, so it stays alive apart from
  // any widget it is attached to.
  g_object_ref_sink(menu_);
  std::string icon_name = write_icon();
  // For example app id "app" and tray id "main" give the indicator id "app-main".
  std::string id = host_.app_id() + "-" + spec_.id;
  indicator_ =
      APP_INDICATOR(g_object_new(halvi_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                 "icon-name", icon_name.c_str(), "icon-theme-path", host_.tray_dir().c_str(), nullptr));
  if (indicator_ == nullptr) return fail("the tray icon could not be made");
  // Stored only after construction, which is why the fallback hooks allow a missing pointer.
  g_object_set_data(G_OBJECT(indicator_), tray_key, this);
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(connection_cb), nullptr);
  app_indicator_set_title(indicator_, spec_.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // With no "show" action the middle click gets no target.
  if (show_item_ != nullptr) app_indicator_set_secondary_activate_target(indicator_, show_item_);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

Status Tray::set_text(std::string text) {
  // shared_from_this needs the tray to be owned by a shared_ptr, as make_tray does; the job keeps
  // it alive until it runs.
  auto self = shared_from_this();
  auto job = [self, text = std::move(text)] {
    // Without a Status item the text goes nowhere, and the call still reports ok().
    if (self->status_ != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(self->status_), text.c_str());
  };
  if (on_main_thread())
    job();
  else
    post(std::move(job));
  return ok();
}

GtkStatusIcon* Tray::make_fallback() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = host_.icon() ? gtk_status_icon_new_from_pixbuf(host_.icon()) : gtk_status_icon_new();
  gtk_status_icon_set_tooltip_text(icon, spec_.tooltip.c_str());
  gtk_status_icon_set_title(icon, spec_.tooltip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_set_data(G_OBJECT(icon), tray_key, this);
  // A left click is the icon's own event (it shows the main window); the
  // menu opens with the secondary click.
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* i, gpointer) {
                     // The handlers find the tray through the pointer stored on the icon just
                     // above.
                     tray_of(i)->icon_event({shell::TrayIconEvent::Kind::Click, shell::TrayIconEvent::Button::Left,
                                             shell::TrayIconEvent::ButtonState::Up});
                   }),
                   nullptr);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* i, guint, guint, gpointer) {
                     Tray* t = tray_of(i);
                     t->popup_menu();
                     // The menu opens first, then the right click is reported as an icon event.
                     t->icon_event({shell::TrayIconEvent::Kind::Click, shell::TrayIconEvent::Button::Right,
                                    shell::TrayIconEvent::ButtonState::Up});
                   }),
                   nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return icon;
}

// Hides the icon and releases the reference that make_fallback handed to the indicator.
void Tray::drop_fallback(GtkStatusIcon* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

// Builds the tray at once; on failure the error is returned and the half-built tray is released
// with the shared_ptr.
Result<std::shared_ptr<shell::TrayStatusItem>> make_tray(GtkHost& host, shell::TraySpec spec) {
  auto tray = std::make_shared<Tray>(host, std::move(spec));
  if (auto st = tray->build(); !st) return std::move(st).take_error();
  return std::shared_ptr<shell::TrayStatusItem>(tray);
}

}  // namespace halvi::gtk
