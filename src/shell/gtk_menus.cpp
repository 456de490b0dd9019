// The application's actions and menus: the standard items and their
// actions, the menu bar, the choice made in any menu, and the trays.
#include "gtk_internal.hpp"

namespace halvi::gtk {
namespace {

// One row per standard item: its action name under "app.", the label shown in menus, and its
// keyboard accelerator, or null when it has none.
struct StandardInfo {
  shell::StandardItem which;
  const char* action;  // in the "app." namespace
  const char* label;
  const char* accel;
};

// This table both names the standard menu entries (append_items) and registers their actions and
// accelerators (setup_actions), so a row added here gets all three at once.
const StandardInfo standard_items[] = {
    {shell::StandardItem::About, "std-about", "About Halvi", nullptr},
    {shell::StandardItem::Hide, "std-hide", "Hide Halvi", "<Primary>h"},
    {shell::StandardItem::Quit, "std-quit", "Quit", "<Primary>q"},
    {shell::StandardItem::Undo, "std-undo", "Undo", "<Primary>z"},
    {shell::StandardItem::Redo, "std-redo", "Redo", "<Primary><Shift>z"},
    {shell::StandardItem::Cut, "std-cut", "Cut", "<Primary>x"},
    {shell::StandardItem::Copy, "std-copy", "Copy", "<Primary>c"},
    {shell::StandardItem::Paste, "std-paste", "Paste", "<Primary>v"},
    {shell::StandardItem::SelectAll, "std-select-all", "Select All", "<Primary>a"},
};

// Linear search; an item with no row falls back to the first row, so it shows and acts as About.
const StandardInfo& standard_info(shell::StandardItem which) {
  for (const auto& s : standard_items)
    if (s.which == which) return s;
  return standard_items[0];
}

// Activation of the shared "app.menu" action: the target is the chosen item's id string, and a
// missing or non-string parameter is ignored rather than passed on to menu_chosen.
void menu_action_cb(GSimpleAction*, GVariant* parameter, gpointer self) {
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  static_cast<GtkHost*>(self)->menu_chosen(g_variant_get_string(parameter, nullptr));
}

// The data of one standard action's handler; setup_actions allocates it and the closure's destroy
// notify deletes it when the handler is disconnected.
struct StandardAction {
  GtkHost* host;
  shell::StandardItem which;
};

// Fills `menu` from `items`, calling itself for each submenu's children, so nesting has no fixed
// depth.
void append_items(GMenu* menu, const std::vector<shell::MenuItem>& items) {
  // Separators split a menu into sections, which GTK draws with a line between.
  GMenu* section = g_menu_new();
  // Appends the current section only if it has entries, then starts a fresh one; so [A, separator,
  // separator, B] yields two sections, and a leading or trailing separator adds no empty section.
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& item : items) {
    switch (item.kind) {
      case shell::MenuItem::Kind::Separator:
        flush();
        break;
      case shell::MenuItem::Kind::Submenu: {
        GMenu* sub = g_menu_new();
        append_items(sub, item.children);
        g_menu_append_submenu(section, item.label.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
      case shell::MenuItem::Kind::Standard: {
        const auto& info = standard_info(item.standard);
        std::string action = std::string("app.") + info.action;
        g_menu_append(section, info.label, action.c_str());
        break;
      }
      case shell::MenuItem::Kind::Action:
      case shell::MenuItem::Kind::Status: {
        // Action and Status entries share one path: an enabled entry targets "app.menu" with its
        // id, a disabled one gets no action at all, which GTK draws as insensitive.
        GMenuItem* entry = g_menu_item_new(item.label.c_str(), nullptr);
        if (item.enabled)
          g_menu_item_set_action_and_target_value(entry, "app.menu", g_variant_new_string(item.id.c_str()));
        g_menu_append_item(section, entry);
        g_object_unref(entry);
        break;
      }
    }
  }
  // The entries after the last separator; flush leaves a new empty section behind, released on the
  // next line.
  flush();
  g_object_unref(section);
}

}  // namespace

// Needs app_ to exist; registers the string-taking "menu" action and one parameterless action per
// standard row. The action map keeps its own reference, so each local one is dropped at once.
void GtkHost::setup_actions() {
  GSimpleAction* menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(menu, "activate", G_CALLBACK(menu_action_cb), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(menu));
  g_object_unref(menu);
  for (const auto& info : standard_items) {
    GSimpleAction* action = g_simple_action_new(info.action, nullptr);
    auto* data = new StandardAction{this, info.which};
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
          auto* sa = static_cast<StandardAction*>(d);
          sa->host->standard_action(sa->which);
        }),
        data, [](gpointer d, GClosure*) { delete static_cast<StandardAction*>(d); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
    if (info.accel != nullptr) {
      std::string name = std::string("app.") + info.action;
      const char* accels[] = {info.accel, nullptr};
      gtk_application_set_accels_for_action(app_, name.c_str(), accels);
    }
  }
}

void GtkHost::standard_action(shell::StandardItem which) {
  using S = shell::StandardItem;
  // Editing commands go to the active window's view; when that window is not one of the host's, or
  // is already gone, they do nothing.
  GtkWindow* active = gtk_application_get_active_window(app_);
  auto editing = [&](const char* command) {
    if (auto w = window_of(active); w && w->alive()) webkit_web_view_execute_editing_command(w->web_view(), command);
  };
  switch (which) {
    case S::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), context_.identity.product_name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), context_.identity.version_text.c_str());
      gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), context_.identity.description.c_str());
      if (icon_ != nullptr) gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), icon_);
      if (active != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), active);
      // Any response, closing included, destroys the dialog.
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(about);
      break;
    }
    case S::Hide: {
      std::vector<std::shared_ptr<WebWindow>> all;
      {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, w] : windows_) all.push_back(w);
      }
      for (auto& w : all)
        if (w->alive()) gtk_widget_hide(GTK_WIDGET(w->gtk_window()));
      break;
    }
    case S::Quit:
      do_exit(0);
      break;
    case S::Undo:
      editing(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case S::Redo:
      editing(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case S::Cut:
      editing(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case S::Copy:
      editing(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case S::Paste:
      editing(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case S::SelectAll:
      editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
  }
}

// Each top-level item becomes a submenu of the bar from its label and children only; its own kind
// and id are not used. The new bar replaces any earlier one.
Status GtkHost::set_app_menu(std::vector<shell::MenuItem> menu) {
  if (!on_main_thread()) return main_thread_only("the menu bar");
  GMenu* bar = g_menu_new();
  for (const auto& top : menu) {
    GMenu* sub = g_menu_new();
    append_items(sub, top.children);
    g_menu_append_submenu(bar, top.label.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
  return ok();
}

void GtkHost::set_menu_handler(std::function<void(const std::string& id)> handler) {
  // menu_chosen reads menu_handler_ on the main thread without a lock, so a handler set from
  // another thread is assigned there via post.
  if (on_main_thread())
    menu_handler_ = std::move(handler);
  else
    post([this, handler = std::move(handler)]() mutable { menu_handler_ = std::move(handler); });
}

void GtkHost::menu_chosen(const std::string& id) {
  if (menu_handler_) menu_handler_(id);
}

// Each tray made is also kept in trays_, so it lives as long as the host even after the caller
// drops its pointer; a failure is returned as is and nothing is kept.
Result<std::shared_ptr<shell::TrayStatusItem>> GtkHost::create_tray(shell::TraySpec spec) {
  if (!on_main_thread()) return main_thread_only("the tray");
  auto tray = make_tray(*this, std::move(spec));
  if (tray) trays_.push_back(tray.value());
  return tray;
}

}  // namespace halvi::gtk
