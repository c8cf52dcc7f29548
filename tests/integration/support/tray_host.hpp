// A tray host's side of the session bus for the real-window tests: a StatusNotifierWatcher, the
// items registered with it, their properties, signals and exported menus.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/real_app.hpp"

namespace vonu::test {

// A tray host's side of the bus: its own connection, and the item signals it has seen.
class TrayHost {
public:
    TrayHost() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(address, nullptr) << (error ? error->message : "");
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        EXPECT_NE(m_bus, nullptr) << (error ? error->message : "");
        // Signals are counted on this thread's own context, turned while waiting.
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal, GVariant*,
               gpointer data) { ++static_cast<TrayHost*>(data)->m_signals[std::string(path) + " " + signal]; },
            this, nullptr);
        g_main_context_pop_thread_default(m_context);
    }
    ~TrayHost() {
        g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        g_object_unref(m_bus);
        g_main_context_unref(m_context);
    }

    // The method's answer, or null with the error's text in `error`.
    GVariant* call(const std::string& dest, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, std::string* error_text = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, dest.c_str(), path.c_str(), interface, method,
                                                      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                      nullptr, &error);
        if (reply == nullptr && error_text != nullptr) {
            *error_text = error->message;
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        return reply;
    }

    // A property of an item as GVariant text ("<none>" when it cannot be read).
    std::string property(const std::string& item, const char* name) {
        const auto slash = item.find('/');
        GVariant* reply = call(item.substr(0, slash), item.substr(slash), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (reply == nullptr) {
            return "<none>";
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        gchar* text = g_variant_print(value, FALSE);
        std::string out(text);
        g_free(text);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

    // The items the watcher lists ("<bus>/<path>").
    std::vector<std::string> items() {
        GVariant* reply = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
        std::vector<std::string> out;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            GVariantIter iter;
            g_variant_iter_init(&iter, value);
            const gchar* item = nullptr;
            while (g_variant_iter_next(&iter, "&s", &item)) {
                out.emplace_back(item);
            }
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        return out;
    }

    // The items a registered entry stands for ("<bus>/<path>"). Watchers list an item registered
    // by its path as "<bus>/<path>" or as its bus alone; then the bus's items are looked up under
    // /StatusNotifierItem.
    std::vector<std::string> items_of(const std::string& entry) {
        if (entry.find('/') != std::string::npos) {
            return {entry};
        }
        std::vector<std::string> out;
        GVariant* reply = call(entry, "/StatusNotifierItem", "org.freedesktop.DBus.Introspectable", "Introspect",
                               nullptr);
        if (reply == nullptr) {
            return out;
        }
        const gchar* xml = nullptr;
        g_variant_get(reply, "(&s)", &xml);
        if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr)) {
            for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) {
                out.push_back(entry + "/StatusNotifierItem/" + (*child)->path);
            }
            g_dbus_node_info_unref(node);
        }
        g_variant_unref(reply);
        return out;
    }

    // The registered item whose Id is `id`, once the watcher lists it.
    std::string item_with_id(const std::string& id) {
        std::string found;
        const bool listed = eventually([&] {
            for (const auto& entry : items()) {
                for (const auto& item : items_of(entry)) {
                    if (property(item, "Id") == "'" + id + "'") {
                        found = item;
                        return true;
                    }
                }
            }
            return false;
        });
        EXPECT_TRUE(listed) << "no item with the id " << id << " was registered with the watcher";
        return found;
    }

    // The start of a gdbus call on the menu that an item exports (its Menu property).
    std::optional<std::string> menu_call(const std::string& item) {
        std::smatch menu;
        const std::string text = property(item, "Menu");
        if (!std::regex_match(text, menu, std::regex("(?:objectpath )?'(/[^']*)'"))) {
            return std::nullopt;
        }
        return "gdbus call --session --dest " + item.substr(0, item.find('/')) + " --object-path " + menu[1].str() +
               " --method ";
    }

    // How often an item sent a signal so far.
    int signals(const std::string& item, const std::string& signal) {
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        return m_signals[item.substr(item.find('/')) + " " + signal];
    }

private:
    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    guint m_subscription = 0;
    std::map<std::string, int> m_signals;
};

// A StatusNotifierWatcher on this test's private bus, for the whole test.
class TrayWatcher {
public:
    TrayWatcher() {
        m_pid = command_output("status-notifier-watcher >/dev/null 2>&1 & echo $!");
        EXPECT_FALSE(m_pid.empty());
        EXPECT_TRUE(eventually([] {
            return command_output("gdbus call --session --dest org.freedesktop.DBus --object-path "
                                  "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                                  "org.kde.StatusNotifierWatcher")
                       .find("true") != std::string::npos;
        })) << "the watcher never owned its name";
    }
    ~TrayWatcher() { (void)std::system(("kill " + m_pid).c_str()); }

private:
    std::string m_pid;
};

} // namespace vonu::test
