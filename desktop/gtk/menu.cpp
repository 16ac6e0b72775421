/*
 * Builds a GTK menu whose entries report their ids to one callback. The callback hangs on the menu
 * as object data and each entry that can be chosen carries its own id, which on_activate reads
 * back. Unless the menu is kept, closing it queues its destruction.
 */
#include "desktop/gtk/menu.hpp"

#include <memory>
#include <string>

namespace orvane::desktop::gtk {
namespace {

struct Chosen {
  std::function<void(std::string_view)> call;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvane-id"));
  if (id) static_cast<Chosen*>(data)->call(id);
}

gboolean destroy_later(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  return G_SOURCE_REMOVE;
}

// An item's "activate" comes after "deactivate": the menu goes only once that has run.
void on_deactivate(GtkMenuShell* menu, gpointer) { g_idle_add(destroy_later, menu); }

}  // namespace

GtkWidget* build_menu(std::span<const MenuItem> items, std::function<void(std::string_view)> chosen, bool keep) {
  GtkWidget* menu = gtk_menu_new();
  auto owned = std::make_unique<Chosen>(Chosen{std::move(chosen)});
  // Borrowed by the entries' handlers; the menu owns the callback and frees it when it is itself
  // finalized.
  Chosen* call = owned.get();
  g_object_set_data_full(G_OBJECT(menu), "orvane-chosen", owned.release(),
                         [](gpointer p) { std::unique_ptr<Chosen>(static_cast<Chosen*>(p)); });
  for (const MenuItem& item : items) {
    GtkWidget* entry = nullptr;
    if (item.id.empty()) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
      // A copy with its own terminating zero: the item's id is a view and may have none.
      g_object_set_data_full(G_OBJECT(entry), "orvane-id", g_strndup(item.id.data(), item.id.size()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), call);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  if (!keep) g_signal_connect(menu, "deactivate", G_CALLBACK(on_deactivate), nullptr);
  return menu;
}

}  // namespace orvane::desktop::gtk
