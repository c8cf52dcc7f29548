// A tray icon as a StatusNotifierItem of our own: hosts call Activate for a left click, read the
// tooltip, the icon's pixels and whether a left click opens the menu, and open the menu that
// libdbusmenu exports from the GTK menu.
#include "status_item.hpp"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <atomic>
#include <cstdio>

namespace vonu::shell::gtk {
namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// Every property is read-only, matching the null set_property in the vtable. The ToolTip and
// pixmap types must agree with the variants built in property().
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The static is initialized only once, so a parse failure would give null on every call; the node
// is never freed.
GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the process: every item shares it.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The XML declares a single interface, so index 0 is the item interface.
    return node != nullptr ? node->interfaces[0] : nullptr;
}

// Hosts show no tray without a watcher; the program says so once, whatever the number of icons.
void say_no_tray_once(const std::string& why) {
    // exchange returns the old value: only the first caller sees false and prints; every later
    // call sees true.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        std::fprintf(stderr, "vonu: %s; running without a tray icon until a tray host appears\n", why.c_str());
    }
}

// Object paths take letters, digits and underscores only.
std::string path_segment(const std::string& id) {
    // Each byte that is not an ASCII letter or digit, including each byte of a multibyte
    // character, becomes '_'. For example, "my-app.tray" gives "my_app_tray", and an empty id
    // gives "_".
    std::string segment;
    for (const char c : id) {
        segment += g_ascii_isalnum(c) != FALSE ? c : '_';
    }
    return segment.empty() ? "_" : segment;
}

// A floating empty a(iiay), for pixmap slots that hold no images.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

} // namespace

Result<std::unique_ptr<StatusItem>> StatusItem::create(const TrayOptions& options, GtkWidget* menu,
                                                       std::function<void(const TrayIconEvent&)> icon_event) {
    // The menu is sunk first, so the item owns it even when creation fails and the destructor runs
    // on the partial item.
    g_object_ref_sink(menu);
    std::unique_ptr<StatusItem> item(new StatusItem());
    item->m_menu = menu;
    item->m_id = options.id;
    item->m_title = options.title.value_or("");
    item->m_tooltip = options.tooltip.value_or("");
    item->m_item_is_menu = options.show_menu_on_left_click;
    item->m_icon_event = std::move(icon_event);
    // Run before the bus is fetched, so changed() returns early and emits nothing.
    if (auto icon = item->set_icon(options.icon.rgba, options.icon.width); !icon) {
        return std::unexpected(icon.error());
    }

    GError* raw = nullptr;
    item->m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!item->m_bus) {
        GErrorPtr error(raw);
        const std::string why = "no session bus (" + std::string(error ? error->message : "unknown error") + ")";
        say_no_tray_once(why);
        return fail("the tray icon cannot be shown: " + why);
    }
    // A unique path per icon: several icons share the program's one connection.
    static std::uint64_t next = 0;
    // For example, the first icon with id "tray" gets "/StatusNotifierItem/tray_1", and its menu
    // is exported at "/StatusNotifierItem/tray_1/Menu".
    item->m_path = "/StatusNotifierItem/" + path_segment(options.id) + "_" + std::to_string(++next);
    item->m_menu_path = item->m_path + "/Menu";

    // Method calls and property reads reach the static callbacks with the item as user data;
    // set_property is null, so property writes are refused.
    static const GDBusInterfaceVTable vtable{.method_call = &StatusItem::on_method_call,
                                             .get_property = &StatusItem::on_get_property,
                                             .set_property = nullptr,
                                             .padding = {}};
    // No free function is given; the destructor unregisters the object while the item still
    // exists.
    item->m_object = g_dbus_connection_register_object(item->m_bus.get(), item->m_path.c_str(), interface_info(),
                                                       &vtable, item.get(), nullptr, &raw);
    if (item->m_object == 0) {
        GErrorPtr error(raw);
        return fail("the tray icon cannot be exported: " + std::string(error ? error->message : "unknown error"));
    }
    // Cancelling this in the destructor makes a pending registration reply return before it
    // touches the freed item.
    item->m_cancel.reset(g_cancellable_new());
    // Exported at the same path the Menu property reports.
    item->m_menu_server.reset(dbusmenu_server_new(item->m_menu_path.c_str()));
    item->export_menu();
    // Registers now when a watcher runs and again whenever one (re)appears.
    item->m_watch = g_bus_watch_name_on_connection(item->m_bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusItem::on_watcher_appeared,
                                                   &StatusItem::on_watcher_vanished, item.get(), nullptr);
    return item;
}

// The pending call, the retry timer, the name watch and the object are all cut off before members
// are freed, so no callback reaches a dead item. The menu server is dropped before the menu it was
// parsed from is destroyed and unreferenced.
StatusItem::~StatusItem() {
    g_cancellable_cancel(m_cancel.get());
    if (m_retry != 0) {
        g_source_remove(m_retry);
    }
    if (m_watch != 0) {
        g_bus_unwatch_name(m_watch);
    }
    if (m_object != 0) {
        g_dbus_connection_unregister_object(m_bus.get(), m_object);
    }
    m_menu_server.reset();
    if (m_menu != nullptr) {
        gtk_widget_destroy(m_menu);
        g_object_unref(m_menu);
    }
}

void StatusItem::on_watcher_appeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* /*owner*/,
                                     gpointer data) {
    auto* item = static_cast<StatusItem*>(data);
    // Resetting the count gives each new watcher the full number of attempts.
    item->m_attempts = 0;
    item->register_with_watcher();
}

void StatusItem::register_with_watcher() {
    // Removing a pending retry keeps registration requests from piling up.
    if (m_retry != 0) {
        g_source_remove(m_retry);
        m_retry = 0;
    }
    // The watcher takes the sender's connection with the path as the item's address.
    g_dbus_connection_call(
        m_bus.get(), watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", m_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, m_cancel.get(),
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            GError* raw = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
            GErrorPtr error(raw);
            if (reply != nullptr) {
                g_variant_unref(reply);
                return;
            }
            // Cancellation means the destructor ran, so data would dangle: this returns before it
            // is cast.
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                return; // the item is gone
            }
            // A watcher may own its name a moment before it answers on it: try again shortly.
            auto* item = static_cast<StatusItem*>(data);
            // The count grows by one per failed call. The 40th failure schedules nothing, so each
            // appearance gets the first call plus at most 39 retries, 250 ms apart, about 9.75 s
            // in all.
            if (++item->m_attempts < 40) {
                item->m_retry = g_timeout_add(250, [](gpointer again) {
                    auto* retried = static_cast<StatusItem*>(again);
                    // Cleared first because this source ends by returning G_SOURCE_REMOVE;
                    // otherwise register_with_watcher would try to remove it again.
                    retried->m_retry = 0;
                    retried->register_with_watcher();
                    return G_SOURCE_REMOVE;
                }, item);
            }
        },
        this);
}

// GDBus also calls this at the start when no watcher owns the name. The message prints once per
// process, while a later watcher still triggers registration through on_watcher_appeared.
void StatusItem::on_watcher_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer /*data*/) {
    say_no_tray_once("no StatusNotifierWatcher on the session bus");
}

// Without a handler nothing is sent. Otherwise each host call becomes a press followed by a
// release at the same position.
void StatusItem::click(MouseButton button, gint x, gint y) {
    if (!m_icon_event) {
        return;
    }
    // The host reports one activation for the whole click: the handler sees its press and release.
    for (const auto state : {ButtonState::pressed, ButtonState::released}) {
        try {
            m_icon_event(TrayIconEvent{
                .kind = TrayIconEvent::Kind::click, .button = button, .state = state, .x = x, .y = y});
        } catch (...) {
            // Nothing thrown may cross into GLib.
        }
    }
}

void StatusItem::on_method_call(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                                const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
    auto* item = static_cast<StatusItem*>(data);
    const std::string_view name(method);
    // Activate maps to the left button, SecondaryActivate to the middle and ContextMenu to the
    // right. Scroll and anything else only get an empty reply.
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
        gint x = 0;
        gint y = 0;
        // GDBus checks the arguments against the introspected "(ii)" before dispatch, so this
        // format matches.
        g_variant_get(parameters, "(ii)", &x, &y);
        // Answer first: the handler may take its time, and the host waits for nothing.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        item->click(name == "Activate"            ? MouseButton::left
                    : name == "SecondaryActivate" ? MouseButton::middle
                                                  : MouseButton::right,
                    x, y);
        return;
    }
    // Scrolling over the icon means nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusItem::on_get_property(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                                      const gchar* /*interface*/, const gchar* property_name, GError** error,
                                      gpointer data) {
    // A null value from property() becomes an unknown-property error.
    GVariant* value = static_cast<StatusItem*>(data)->property(property_name);
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property_name);
    }
    return value;
}

// Each call builds a new floating value, which the caller's GDBus reply or builder takes over. The
// icon is given only as pixels, so all icon-name fields are empty strings.
GVariant* StatusItem::property(std::string_view name) const {
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
        return g_variant_new_string(m_id.c_str());
    }
    if (name == "Title") {
        return g_variant_new_string(m_title.c_str());
    }
    if (name == "Status") {
        return g_variant_new_string(m_visible ? "Active" : "Passive");
    }
    if (name == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "IconPixmap") {
        // g_variant_new_fixed_array copies the bytes, so the value does not depend on m_argb after
        // this. Each pixmap is width, height and ARGB bytes.
        GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, m_argb.data(), m_argb.size(), 1);
        GVariant* pixmap = g_variant_new("(ii@ay)", m_width, m_height, pixels);
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
        return empty_pixmaps();
    }
    if (name == "ToolTip") {
        // Icon name, icon pixels, title and body; the tooltip is its title.
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), m_tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") {
        return g_variant_new_boolean(m_item_is_menu ? TRUE : FALSE);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(m_menu_path.c_str());
    }
    return nullptr;
}

// Does nothing until the bus and object exist, as with set_icon inside create. Otherwise it sends
// the interface's own New* signal, where only NewStatus carries an argument, then
// PropertiesChanged with the one property's current value and no invalidated names.
void StatusItem::changed(const char* property_name, const char* signal) {
    if (!m_bus || m_object == 0) {
        return;
    }
    if (signal != nullptr) {
        GVariant* arguments = std::string_view(signal) == "NewStatus"
                                  ? g_variant_new("(s)", m_visible ? "Active" : "Passive")
                                  : nullptr;
        g_dbus_connection_emit_signal(m_bus.get(), nullptr, m_path.c_str(), item_interface, signal, arguments,
                                      nullptr);
    }
    GVariantBuilder changed_properties;
    g_variant_builder_init(&changed_properties, G_VARIANT_TYPE("a{sv}"));
    // property() must return non-null for every name passed here; all callers use declared names.
    g_variant_builder_add(&changed_properties, "{sv}", property_name, property(property_name));
    g_dbus_connection_emit_signal(m_bus.get(), nullptr, m_path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", item_interface, &changed_properties, nullptr),
                                  nullptr);
}

void StatusItem::set_title(std::string title) {
    m_title = std::move(title);
    changed("Title", "NewTitle");
}

void StatusItem::set_tooltip(std::string tooltip) {
    m_tooltip = std::move(tooltip);
    changed("ToolTip", "NewToolTip");
}

void StatusItem::set_visible(bool visible) {
    m_visible = visible;
    changed("Status", "NewStatus");
}

void StatusItem::set_item_is_menu(bool item_is_menu) {
    m_item_is_menu = item_is_menu;
    // The interface declares no signal for ItemIsMenu, so only PropertiesChanged is sent.
    changed("ItemIsMenu", nullptr);
}

// Accepts row-major RGBA whose length is a whole number of rows. For example, width 2 with 16
// bytes gives 8-byte rows and a height of 2. On failure the previous image is kept.
Result<> StatusItem::set_icon(std::span<const std::uint8_t> rgba, std::uint32_t width) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    if (width == 0 || rgba.empty() || rgba.size() % row != 0) {
        return fail("the tray image is empty or malformed");
    }
    m_width = static_cast<std::int32_t>(width);
    m_height = static_cast<std::int32_t>(rgba.size() / row);
    m_argb.resize(rgba.size());
    // Moves alpha to the front of each pixel: (10, 20, 30, 255) becomes (255, 10, 20, 30), the
    // ARGB order of IconPixmap.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        m_argb[i] = rgba[i + 3];
        m_argb[i + 1] = rgba[i];
        m_argb[i + 2] = rgba[i + 1];
        m_argb[i + 3] = rgba[i + 2];
    }
    changed("IconPixmap", "NewIcon");
    return {};
}

// Takes ownership of the new menu, destroys the old one and re-exports, so the Menu path now
// serves the new items.
void StatusItem::set_menu(GtkWidget* menu) {
    g_object_ref_sink(menu);
    if (m_menu != nullptr) {
        gtk_widget_destroy(m_menu);
        g_object_unref(m_menu);
    }
    m_menu = menu;
    export_menu();
}

void StatusItem::export_menu() {
    // The exported tree follows the GTK menu's items as they change.
    DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(m_menu);
    dbusmenu_server_set_root(m_menu_server.get(), root);
    if (root != nullptr) {
        g_object_unref(root);
    }
}

} // namespace vonu::shell::gtk
