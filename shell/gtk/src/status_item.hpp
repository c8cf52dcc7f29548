// Internal to the GTK backend: one tray icon as a StatusNotifierItem on the session bus, with its
// menu exported over com.canonical.dbusmenu. Tray hosts find it through the
// org.kde.StatusNotifierWatcher, with which it registers whenever a watcher appears.
//
// Main thread only; the item lives until the backend goes.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gobject_ptr.hpp"
#include "vonu/shell/backend.hpp"

typedef struct _DbusmenuServer DbusmenuServer;

namespace vonu::shell::gtk {

class StatusItem {
public:
    // Exports the item and its menu on the session bus and watches for a watcher. Fails without a
    // session bus. `menu` is a GtkMenu (floating or not) that the item takes over.
    static Result<std::unique_ptr<StatusItem>> create(const TrayOptions& options, GtkWidget* menu,
                                                      std::function<void(const TrayIconEvent&)> icon_event);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    const std::string& id() const { return m_id; }
    void set_title(std::string title);
    void set_tooltip(std::string tooltip);
    void set_visible(bool visible);
    void set_item_is_menu(bool item_is_menu);
    // 8-bit RGBA pixels and their width.
    Result<> set_icon(std::span<const std::uint8_t> rgba, std::uint32_t width);
    // Replaces the exported menu; the old one is destroyed.
    void set_menu(GtkWidget* menu);

private:
    StatusItem() = default;
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);

    GVariant* property(std::string_view name) const;
    // Tells hosts that a property changed: its own New* signal where the protocol has one (with
    // `argument` when it carries one), and PropertiesChanged for every listener.
    void changed(const char* property_name, const char* signal);
    void click(MouseButton button, gint x, gint y);
    void export_menu();
    void register_with_watcher();

    std::string m_id;
    std::string m_path;
    std::string m_menu_path;
    std::string m_title;
    std::string m_tooltip;
    bool m_visible = true;
    bool m_item_is_menu = true;
    // ARGB32 in network byte order, as hosts draw it.
    std::vector<std::uint8_t> m_argb;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::function<void(const TrayIconEvent&)> m_icon_event;

    GObjectPtr<GDBusConnection> m_bus;
    guint m_object = 0;
    guint m_watch = 0;
    // Registering with a watcher: cancelled when the item goes; retried while a new watcher
    // cannot answer yet.
    GObjectPtr<GCancellable> m_cancel;
    guint m_retry = 0;
    int m_attempts = 0;
    GObjectPtr<DbusmenuServer> m_menu_server;
    // The GTK menu behind the exported one (owned: a reference of our own).
    GtkWidget* m_menu = nullptr;
};

} // namespace vonu::shell::gtk
