// A small freedesktop notification server for tests: it owns org.freedesktop.Notifications on
// the session bus (on a connection and thread of its own) and records what it is asked.
#pragma once

#include <gio/gio.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plugins_test {

// Serves the notification interface from a thread of its own. The constructor starts run(), which
// builds a private main context, connects to the session bus, registers the object and asks for
// the bus name, then reports through m_ready. Method calls arrive in on_call on that thread, so
// every accessor that reads recorded state takes m_mutex. The destructor quits the loop and joins
// the thread.
class NotificationServer {
public:
    // One Notify call as the server saw it, with id being the id the server answered.
    struct Received {
        std::uint32_t id = 0;
        std::string app_name;
        std::uint32_t replaces_id = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        // Only hints whose value is a string are kept; hints of any other type are dropped in
        // on_call.
        std::map<std::string, std::string> string_hints;
    };

    // Waits at most ten seconds for run() to report. A timeout, a failed step or a lost name
    // leaves started() false, and on a timeout get() is never called. The thread is started either
    // way, so the destructor always has one to join.
    NotificationServer() {
        auto ready = m_ready.get_future();
        m_thread = std::thread([this] { run(); });
        m_started = ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready && ready.get();
    }

    // m_loop is set under the same mutex in run(). When startup failed, run() has already returned
    // without a loop, so join() returns at once.
    ~NotificationServer() {
        {
            std::lock_guard lock(m_mutex);
            if (m_loop != nullptr) {
                g_main_loop_quit(m_loop);
            }
        }
        m_thread.join();
    }

    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // True once the server owns its name on the bus.
    bool started() const { return m_started; }
    // The message of the step that failed to start; empty while start-up went well.
    std::string error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    // Returns copies, since on_call keeps appending from the server thread.
    std::vector<Received> received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    std::vector<std::uint32_t> closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    // What GetCapabilities answers from now on ("body" and "actions" at first).
    void set_capabilities(std::vector<std::string> capabilities) {
        // Guarded because GetCapabilities reads the list on the server thread.
        std::lock_guard lock(m_mutex);
        m_capabilities = std::move(capabilities);
    }

    // The user clicks an action of a notification.
    void invoke_action(std::uint32_t id, const std::string& action) {
        // No destination is given, so the signal is broadcast to every listener on the bus.
        // m_connection is set only by run(), so call this only once started() is true.
        g_dbus_connection_emit_signal(m_connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, action.c_str()), nullptr);
    }

private:
    // Introspection data for the object. The order of Notify's in-arguments must match the format
    // string in on_call: app name, replaced id, icon, summary, body, actions, hints, timeout.
    static constexpr const char* xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

    // Takes ownership of error and frees it; with no error the message becomes "unknown error".
    void fail_start(GError* error) {
        std::lock_guard lock(m_mutex);
        m_error = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) {
            g_error_free(error);
        }
    }

    // Each failed step sets m_ready to false before returning, so the constructor stops waiting at
    // once instead of after its timeout. The context is pushed as the thread default so that
    // method calls and the name callbacks are dispatched on this thread's loop.
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) {
            fail_start(error);
            m_ready.set_value(false);
            return;
        }
        // A connection of its own rather than the shared session connection. The two flags make
        // GIO authenticate and say Hello to the bus itself, so the connection gets a unique name
        // and can own a name.
        m_connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (m_connection == nullptr) {
            fail_start(error);
            m_ready.set_value(false);
            return;
        }
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only the method callback is set; the interface has no properties.
        static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
        // this is passed as user data, and on_call casts it back.
        const guint registration =
            g_dbus_connection_register_object(m_connection, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, &error);
        if (registration == 0) {
            fail_start(error);
            m_ready.set_value(false);
            return;
        }
        // Acquiring the name resolves m_ready with true. If the name is lost, the promise is set
        // to false once. If it was already set by an earlier acquire, set_value throws
        // future_error, which is swallowed.
        const guint owner = g_bus_own_name_on_connection(
            m_connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<NotificationServer*>(self)->m_ready.set_value(true);
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* server = static_cast<NotificationServer*>(self);
                if (!server->m_started_reported) {
                    server->m_started_reported = true;
                    try {
                        server->m_ready.set_value(false);
                    } catch (const std::future_error&) {
                    }
                }
            },
            this, nullptr);
        {
            // Created under the lock so that the destructor either sees the loop or none at all.
            std::lock_guard lock(m_mutex);
            m_loop = g_main_loop_new(context, FALSE);
        }
        // Blocks until the destructor quits the loop. Teardown then runs in the reverse order of
        // setup.
        g_main_loop_run(m_loop);
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(m_connection, registration);
        g_dbus_node_info_unref(info);
        g_object_unref(m_connection);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection* connection, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        const std::string name(method);
        if (name == "GetCapabilities") {
            // These pointers point into m_capabilities, so the lock is held until g_variant_new
            // has copied them. Without it, set_capabilities could free the strings in between. The
            // trailing nullptr ends the array, as "^as" needs.
            std::vector<const gchar*> caps;
            {
                std::lock_guard lock(self->m_mutex);
                for (const auto& capability : self->m_capabilities) {
                    caps.push_back(capability.c_str());
                }
                caps.push_back(nullptr);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
            }
        } else if (name == "GetServerInformation") {
            // Fixed name, vendor, version and spec version.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "test", "vonu", "1.0", "1.2"));
        } else if (name == "Notify") {
            const gchar* app = nullptr;
            guint32 replaces = 0;
            const gchar* icon = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            const gchar** actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            // The "&s" strings are borrowed from parameters and are valid only during this call.
            // "^a&s" gives a new array of borrowed pointers, so only the array is freed (g_free
            // below). "@a{sv}" gives a new reference, released after the loop. The timeout is read
            // and ignored.
            g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                          &actions, &hints, &timeout);
            Received received{.id = 0,
                              .app_name = app,
                              .replaces_id = replaces,
                              .icon = icon,
                              .summary = summary,
                              .body = body,
                              .actions = {},
                              .string_hints = {}};
            // Stops at once when no actions array was given.
            for (auto** action = actions; action != nullptr && *action != nullptr; ++action) {
                received.actions.emplace_back(*action);
            }
            g_free(actions);
            GVariantIter iter;
            g_variant_iter_init(&iter, hints);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // The key is borrowed, but each value is a new reference and must be released on every
            // pass.
            while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                    received.string_hints[key] = g_variant_get_string(value, nullptr);
                }
                g_variant_unref(value);
            }
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->m_mutex);
                // A non-zero replaces_id is answered unchanged; otherwise ids count up from 1. For
                // example, two plain calls get 1 and 2. A call that replaces 1 gets 1 and is still
                // recorded as a new entry.
                received.id = replaces != 0 ? replaces : self->m_next_id++;
                self->m_received.push_back(received);
            }
            // The answer goes out only after the entry is recorded, so a caller that has its
            // answer finds the entry in received().
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", received.id));
        } else if (name == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            {
                std::lock_guard lock(self->m_mutex);
                // Any id is recorded, even one this server never handed out.
                self->m_closed.push_back(id);
            }
            // Reason 3 is the spec's code for a notification closed by a call to
            // CloseNotification.
            g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", id, 3u), nullptr);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            // Any other method gets the standard unknown-method error.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "unknown method");
        }
    }

    // mutable so that the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::promise<bool> m_ready;
    bool m_started = false;
    // Touched only on the server thread, by the name-lost callback.
    bool m_started_reported = false;
    std::string m_error;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    // Starts at 1 because 0 in replaces_id means a new notification.
    std::uint32_t m_next_id = 1;
    std::vector<Received> m_received;
    std::vector<std::uint32_t> m_closed;
    std::vector<std::string> m_capabilities{"body", "actions"};
};

} // namespace plugins_test
