// Global hot keys through the desktop portal (org.freedesktop.portal.GlobalShortcuts), the road
// on Wayland, where no program may grab keys itself. The desktop decides the actual key and may
// ask the user first.
#include <chrono>

#include "hotkeys.hpp"

namespace vonu::shell::gtk {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
// How long the program waits for the portal, and for the user where the desktop asks; past it
// the registration counts as declined and the program goes on without the hot key.
constexpr auto answer_limit = std::chrono::seconds(60);

// Holds the Request's Response signal: its code and a results dictionary that g_variant_get
// referenced; request either returns that reference or unrefs it.
struct Answer {
    bool done = false;
    guint32 response = 2;
    GVariant* results = nullptr;
};

// Only the first well-typed answer counts. A later or malformed signal is ignored, so results is
// never overwritten and leaked.
void on_response(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                 const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (answer->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    // The @ form takes the dictionary whole as a new reference rather than unpacking it.
    g_variant_get(parameters, "(u@a{sv})", &answer->response, &answer->results);
    answer->done = true;
}

// Sets the flag the wait loop checks and removes the source after its one firing.
gboolean on_limit(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Takes ownership of raw and frees it. A null error, meaning none was set, reads "unknown error".
std::string error_text(GError* raw) {
    GErrorPtr error(raw);
    return error ? error->message : "unknown error";
}

// Calls a portal method that answers through a Request object, and waits for the answer's
// results. The request's path is known before the call (from the sender and the token), so the
// answer is listened for before it can come.
Result<GVariant*> request(GDBusConnection* bus, const char* method, GVariant* parameters, const std::string& token) {
    // A unique name looks like ":1.42". Dropping the colon and turning dots into underscores gives
    // "1_42", the form the portal uses in request paths, for example
    // .../request/1_42/vonu_create_4321_1.
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (auto& c : sender) {
        c = c == '.' ? '_' : c;
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    // The answer is waited for on a context of its own: the program's other events wait meanwhile
    // rather than run inside the registration.
    GMainContext* context = g_main_context_new();
    // GDBus delivers a subscription's signals on the thread-default context that was current at
    // subscribe time, so pushing first routes the Response to this private context.
    g_main_context_push_thread_default(context);
    Answer answer;
    // Subscribed before the call, so a Response sent right after the reply cannot be missed.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, portal_name, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    GError* raw = nullptr;
    // The reply carries only the request handle. The real results come later in the Response
    // signal. The floating parameters are consumed here.
    GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, portal_path, shortcuts_interface, method,
                                                  parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                  -1, nullptr, &raw);
    bool late = false;
    GSource* limit = nullptr;
    if (reply != nullptr) {
        g_variant_unref(reply);
        // The timer starts only once the call succeeded. It is attached to the private context so
        // the blocking iteration wakes for it.
        limit = g_timeout_source_new_seconds(static_cast<guint>(answer_limit.count()));
        g_source_set_callback(limit, on_limit, &late, nullptr);
        g_source_attach(limit, context);
        // Blocks on the private context, where only the Response subscription and the timer can
        // run.
        while (!answer.done && !late) {
            g_main_context_iteration(context, TRUE);
        }
        // Destroying the source keeps it from firing later into the stack variable late.
        g_source_destroy(limit);
        g_source_unref(limit);
    }
    // Unsubscribing before returning keeps a late Response from writing into the stack Answer.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (reply == nullptr) {
        return fail("no desktop portal for global shortcuts: " + error_text(raw));
    }
    // On timeout the pending request is closed without waiting for a reply, so the desktop can
    // drop any dialog it still shows.
    if (!answer.done) {
        g_dbus_connection_call(bus, portal_name, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        return fail("the desktop portal did not answer in time");
    }
    // Portal codes: 0 means granted, 1 means cancelled by the user, and anything else means it
    // ended another way. Only text reaches the caller, so the results are dropped.
    if (answer.response != 0) {
        if (answer.results != nullptr) {
            g_variant_unref(answer.results);
        }
        return fail(answer.response == 1 ? "the global shortcut was declined"
                                         : "the desktop portal refused the global shortcut");
    }
    // The caller owns the returned dictionary and must unref it.
    return answer.results;
}

// Fire and forget. No reply or error is awaited.
void close_session(GDBusConnection* bus, const std::string& session) {
    g_dbus_connection_call(bus, portal_name, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Readable text for the desktop's list of shortcuts ("Super+Shift+A").
std::string description_of(const HotKey& key) {
    // Modifiers come first in the order Super, Ctrl, Alt, Shift, then the code without a "Key" or
    // "Digit" prefix. Control with "Digit1" gives "Ctrl+1", and "F5" stays "F5".
    std::string text;
    for (const auto& [bit, name] : {std::pair{modifier::super, "Super"}, std::pair{modifier::control, "Ctrl"},
                                    std::pair{modifier::alt, "Alt"}, std::pair{modifier::shift, "Shift"}}) {
        if ((key.modifiers & bit) != 0) {
            text += std::string(name) + "+";
        }
    }
    const std::string& code = key.code;
    if (code.starts_with("Key")) {
        return text + code.substr(3);
    }
    if (code.starts_with("Digit")) {
        return text + code.substr(5);
    }
    return text + code;
}

} // namespace

// Accepts KeyA–KeyZ as a lowercase letter, Digit0–Digit9, codes that start with F and a digit kept
// whole, Space, Enter as "Return" and Escape. Modifiers run CTRL, ALT, LOGO, SHIFT, so control,
// shift and KeyA give "CTRL+SHIFT+a".
Result<std::string> portal_trigger(const HotKey& key) {
    std::string name;
    const std::string& code = key.code;
    if (code.size() == 4 && code.starts_with("Key") && g_ascii_isupper(code[3])) {
        name = std::string(1, static_cast<char>(g_ascii_tolower(code[3])));
    } else if (code.size() == 6 && code.starts_with("Digit") && g_ascii_isdigit(code[5])) {
        name = code.substr(5);
    } else if (code.size() >= 2 && code[0] == 'F' && g_ascii_isdigit(code[1])) {
        name = code;
    } else if (code == "Space") {
        name = "space";
    } else if (code == "Enter") {
        name = "Return";
    } else if (code == "Escape") {
        name = "Escape";
    } else {
        return fail("unsupported hot key code `" + code + "`");
    }
    std::string trigger;
    for (const auto& [bit, text] : {std::pair{modifier::control, "CTRL+"}, std::pair{modifier::alt, "ALT+"},
                                    std::pair{modifier::super, "LOGO+"}, std::pair{modifier::shift, "SHIFT+"}}) {
        if ((key.modifiers & bit) != 0) {
            trigger += text;
        }
    }
    return trigger + name;
}

// session is the portal's session object path and id the shortcut's name within it. activated and
// deactivated are subscription ids. Each Binding sits behind a unique_ptr, so the address given to
// the subscriptions stays put while the vector grows.
struct PortalHotKeys::Binding {
    HotKey key;
    std::string session;
    std::string id;
    HotKeyHandler handler;
    guint activated = 0;
    guint deactivated = 0;
};

namespace {

// Every binding subscribes to the same interface and path, so each one hears every shortcut
// signal. The session and id checks keep only its own.
void on_shortcut_signal(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* signal, GVariant* parameters, gpointer data) {
    auto* binding = static_cast<PortalHotKeys::Binding*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
        return;
    }
    // The & forms borrow the strings from parameters, so nothing needs freeing.
    g_variant_get_child(parameters, 0, "&o", &session);
    g_variant_get_child(parameters, 1, "&s", &id);
    if (binding->session != session || binding->id != id) {
        return;
    }
    // A copy: the handler may release this very binding.
    auto handler = binding->handler;
    try {
        handler(std::string_view(signal) == "Activated" ? HotKeyState::pressed : HotKeyState::released);
    } catch (...) {
        // Nothing thrown may cross into GLib.
    }
}

} // namespace

PortalHotKeys::PortalHotKeys() = default;

// Members are destroyed after this body, so m_bus still serves the unsubscribe and close calls.
PortalHotKeys::~PortalHotKeys() {
    for (auto& binding : m_bindings) {
        close(*binding);
    }
}

void PortalHotKeys::close(Binding& binding) {
    g_dbus_connection_signal_unsubscribe(m_bus.get(), binding.activated);
    g_dbus_connection_signal_unsubscribe(m_bus.get(), binding.deactivated);
    close_session(m_bus.get(), binding.session);
}

Result<> PortalHotKeys::bind(const HotKey& key, HotKeyHandler handler) {
    auto trigger = portal_trigger(key);
    if (!trigger) {
        return std::unexpected(trigger.error());
    }
    // The session bus is fetched on the first bind and kept for every later one.
    if (!m_bus) {
        GError* raw = nullptr;
        m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        if (!m_bus) {
            return fail("no session bus for the desktop portal: " + error_text(raw));
        }
    }
    // Process id plus a counter, for example "4321_2". The request tokens, session token and
    // shortcut id all derive from it, so each bind gets request paths and a session of its own.
    const std::string serial = std::to_string(getpid()) + "_" + std::to_string(++m_next);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    const std::string session_token = "vonu_session_" + serial;
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(("vonu_create_" + serial).c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    // handle_token fixes the request path request waits on, and session_handle_token names the new
    // session. Passing the builder ends it into the message.
    auto created = request(m_bus.get(), "CreateSession", g_variant_new("(a{sv})", &options), "vonu_create_" + serial);
    if (!created) {
        return std::unexpected(created.error());
    }
    const gchar* session_handle = nullptr;
    std::string session;
    // The handle is tried both as a string and as an object path. The borrowed text is copied
    // before the dictionary is unreffed.
    if (g_variant_lookup(*created, "session_handle", "&s", &session_handle) ||
        g_variant_lookup(*created, "session_handle", "&o", &session_handle)) {
        session = session_handle;
    }
    g_variant_unref(*created);
    // A missing or malformed handle leaves session empty or invalid, and the bind fails here.
    if (!g_variant_is_object_path(session.c_str())) {
        return fail("the desktop portal made no shortcut session");
    }

    auto binding = std::make_unique<Binding>();
    binding->key = key;
    binding->session = session;
    binding->id = "hotkey-" + serial;
    binding->handler = std::move(handler);

    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(description_of(key).c_str()));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(trigger->c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", binding->id.c_str(), &shortcut);
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE("a{sv}"));
    const std::string bind_token = "vonu_bind_" + serial;
    g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
    // The empty string is the parent window, so no window anchors any dialog the desktop shows.
    auto bound = request(m_bus.get(), "BindShortcuts",
                         g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &bind_options),
                         bind_token);
    // The session is closed on every failure after its creation, so no orphan stays open on the
    // desktop.
    if (!bound) {
        close_session(m_bus.get(), session);
        return std::unexpected(bound.error());
    }
    // The portal lists what it bound; a shortcut left out was not granted.
    bool granted = false;
    // Granted only when the returned list holds this binding's id. A missing list also counts as
    // not granted.
    GVariant* list = g_variant_lookup_value(*bound, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (list != nullptr) {
        for (gsize i = 0; i < g_variant_n_children(list) && !granted; ++i) {
            const gchar* id = nullptr;
            GVariant* entry = g_variant_get_child_value(list, i);
            g_variant_get_child(entry, 0, "&s", &id);
            granted = binding->id == id;
            g_variant_unref(entry);
        }
        g_variant_unref(list);
    }
    g_variant_unref(*bound);
    if (!granted) {
        close_session(m_bus.get(), session);
        return fail("the desktop portal did not bind the global shortcut");
    }
    // Subscribed only after the grant. binding.get() stays valid after the move below, because the
    // unique_ptr keeps the object where it is.
    for (auto [signal, target] : {std::pair{"Activated", &binding->activated},
                                  std::pair{"Deactivated", &binding->deactivated}}) {
        *target = g_dbus_connection_signal_subscribe(m_bus.get(), portal_name, shortcuts_interface, signal,
                                                     portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     on_shortcut_signal, binding.get(), nullptr);
    }
    m_bindings.push_back(std::move(binding));
    return {};
}

// Removes only the first binding whose key compares equal.
Result<> PortalHotKeys::release(const HotKey& key) {
    auto it = std::ranges::find_if(m_bindings, [&](const auto& binding) { return binding->key == key; });
    if (it == m_bindings.end()) {
        return fail("the hot key is not registered");
    }
    close(**it);
    m_bindings.erase(it);
    return {};
}

} // namespace vonu::shell::gtk
