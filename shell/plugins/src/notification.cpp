// Desktop notifications through the freedesktop notification service (libnotify). Permission
// queries answer "granted": the desktop asks the user nothing. Channels, action types and page
// listeners are kept in memory so that the page sees its own calls reflected.
#include <libnotify/notify.h>

#include <limits>

#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace vonu::shell::plugins {
namespace {

// Deleter for NotificationPtr that drops one GObject reference instead of calling delete, so each
// NotificationPtr owns exactly one reference to a libnotify notification.
struct NotificationUnref {
    void operator()(NotifyNotification* notification) const { g_object_unref(notification); }
};
using NotificationPtr = std::unique_ptr<NotifyNotification, NotificationUnref>;

// A page callback recorded by register_listener; tell_listeners finds the window by its label and
// calls the handler there.
struct PageListener {
    std::string window_label;
    std::uint64_t handler = 0;
    // The document that registered it: another page in the window never gets its calls.
    std::string document;
};

// Shared with libnotify's callbacks, which may outlive a call.
struct Shared {
    // Guards every container and next_id below; tell_listeners, show and close let go of it before
    // they call into a window or libnotify.
    std::mutex mutex;
    // Weak so that this state, which libnotify callbacks and spawned tasks keep alive, does not
    // keep the app alive; once it has expired, tell_listeners reaches no page.
    std::weak_ptr<detail::AppState> app;
    // Keyed by notification id: the options as shown, with their id filled in, and the reference
    // that keeps the libnotify object alive. An entry leaves when its "closed" signal fires, when
    // show replaces it with the same id, or when close takes it.
    std::map<std::int32_t, std::pair<nlohmann::json, NotificationPtr>> active;
    // Whole registered type objects keyed by their `id`; show reads a type's "actions" array when
    // a notification names it in `actionTypeId`.
    std::map<std::string, nlohmann::json> action_types;
    std::map<std::string, nlohmann::json> channels;
    // Several listeners may share an event name, and registering the same handler twice stores it
    // twice, so it is then called twice per event.
    std::multimap<std::string, PageListener> listeners;
    // Starts at 1 and is only read and incremented under the mutex, so concurrent show calls never
    // hand out the same generated id.
    std::int32_t next_id = 1;

    // The matching listeners are copied and the app is locked while the mutex is held; the pages
    // are then called without it, so no page call runs under the lock.
    void tell_listeners(const std::string& event, const nlohmann::json& payload) {
        std::vector<PageListener> targets;
        std::shared_ptr<detail::AppState> state;
        {
            std::lock_guard lock(mutex);
            auto [first, last] = listeners.equal_range(event);
            for (auto it = first; it != last; ++it) {
                targets.push_back(it->second);
            }
            state = app.lock();
        }
        // The app has shut down: there is no window left to call.
        if (!state) {
            return;
        }
        for (const auto& target : targets) {
            // A listener whose window is gone is skipped but stays registered.
            if (auto window = AppHandle(state).get_window(target.window_label)) {
                (void)window->call_page_callback(target.handler, payload, target.document);
            }
        }
    }
};

// Heap data given to each libnotify signal connection. The weak pointer lets a signal that fires
// after the plugin is gone find an expired Shared and return.
struct CallbackData {
    std::weak_ptr<Shared> shared;
    std::int32_t id = 0;
};

// Handler for the "closed" signal: takes the entry out of `active` under the lock. The entry may
// already be gone, after close or a replacement took it, and then nothing is released.
void on_closed(NotifyNotification* /*notification*/, gpointer data) {
    auto* context = static_cast<CallbackData*>(data);
    auto shared = context->shared.lock();
    if (!shared) {
        return;
    }
    NotificationPtr gone;
    {
        std::lock_guard lock(shared->mutex);
        if (auto it = shared->active.find(context->id); it != shared->active.end()) {
            gone = std::move(it->second.second);
            shared->active.erase(it);
        }
    }
    if (gone) {
        // The notification is still emitting this signal: let go of it once the emission is over.
        g_idle_add(
            [](gpointer object) {
                // Drops the reference handed over by release() below on a later main loop
                // iteration.
                g_object_unref(object);
                return G_SOURCE_REMOVE;
            },
            gone.release());
    }
}

// Handler for an action button: forwards the action id and the shown options to every
// "actionPerformed" listener.
void on_action(NotifyNotification* /*notification*/, char* action, gpointer data) {
    auto* context = static_cast<CallbackData*>(data);
    auto shared = context->shared.lock();
    if (!shared) {
        return;
    }
    // Stays null when the notification is no longer active, and the listeners then get a null
    // `notification`.
    nlohmann::json options;
    {
        std::lock_guard lock(shared->mutex);
        if (auto it = shared->active.find(context->id); it != shared->active.end()) {
            options = it->second.first;
        }
    }
    shared->tell_listeners("actionPerformed",
                           {{"actionId", action != nullptr ? action : ""}, {"notification", options}});
}

// Destroy notifier for notify_notification_add_action. Each connection owns its own CallbackData,
// so each one is freed exactly once.
void free_callback_data(gpointer data) {
    delete static_cast<CallbackData*>(data);
}
// Same release with the GClosureNotify signature that g_signal_connect_data requires.
void free_callback_data_closure(gpointer data, GClosure* /*closure*/) {
    free_callback_data(data);
}

// Whether the notification server reads markup in bodies (it says so among its capabilities).
bool server_reads_body_markup() {
    // The server is asked anew on each call; the caller owns the returned list and its strings,
    // which are freed below.
    GList* capabilities = notify_get_server_caps();
    bool found = false;
    for (GList* item = capabilities; item != nullptr; item = item->next) {
        // Once a match is found it stays true; the rest of the list is still walked.
        found = found || g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0;
    }
    g_list_free_full(capabilities, g_free);
    return found;
}

// The page's body is text. A server that reads markup would take tags in it for links, images or
// formatting, so it gets the text escaped; a server that does not shows it as it is.
std::string body_for_server(const std::string& body) {
    if (!server_reads_body_markup()) {
        return body;
    }
    // Turns characters such as < and & into entities, for example "a < b" into "a &lt; b", so the
    // server shows them as written.
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string text = escaped != nullptr ? escaped : "";
    g_free(escaped);
    return text;
}

// A value that is present but not a string, null included, gives nullopt just as a missing key
// does.
std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
    if (auto it = object.find(key); it != object.end() && it->is_string()) {
        return it->get<std::string>();
    }
    return std::nullopt;
}

class Notification final : public Plugin {
public:
    std::string_view name() const override { return "notification"; }

    Result<> setup(AppHandle app) override {
        // Only a weak handle is kept; see Shared::app.
        m_shared->app = app.state();
        m_identifier = app_identifier(app.context());
        // Falls back to the app identifier when no product name is configured; the identifier
        // itself is what show sends as the desktop-entry hint.
        const std::string name =
            app.context().config.product_name.empty() ? m_identifier : app.context().config.product_name;
        // Only records the name; the notification service is first reached by a notification.
        if (notify_is_initted() == FALSE && notify_init(name.c_str()) == FALSE) {
            return fail("failed to initialise desktop notifications");
        }
        return {};
    }

    void invoke(AppHandle app, Invocation call) override {
        const std::string command(call.command_name());
        const auto& args = call.args();
        // Rejects with a message that names the bad argument; the other commands return through it
        // right after validating.
        auto bad = [&](std::string_view key, std::string_view reason) {
            call.reject(nlohmann::json(invalid_args_message(call.command(), key, reason)));
        };
        // No prompt exists here, so every permission query answers granted at once.
        if (command == "is_permission_granted") {
            return call.resolve(nlohmann::json(true));
        }
        if (command == "request_permission" || command == "permission_state" ||
            command == "check_permissions") {
            return call.resolve(nlohmann::json("granted"));
        }
        if (command == "notify" || command == "show" || command == "batch") {
            std::vector<nlohmann::json> list;
            if (command == "batch") {
                auto it = args.find("notifications");
                if (it == args.end() || !it->is_array()) {
                    return bad("notifications", "expected a list of notification options");
                }
                // Copies each element, since show takes its options by value and may write an id
                // into them.
                list.assign(it->begin(), it->end());
            } else {
                auto it = args.find("options");
                if (it == args.end()) {
                    return bad("options", "expected the notification's options");
                }
                list.push_back(*it);
            }
            // Every entry is checked before anything is shown, so one bad entry in a batch means
            // none of it shows.
            for (auto& options : list) {
                if (auto checked = check_options(options); !checked) {
                    return bad(command == "batch" ? "notifications" : "options", checked.error().message);
                }
            }
            // Showing waits for the notification service; the page's answer comes when it has.
            auto shared = m_shared;
            auto identifier = m_identifier;
            // The task holds its own share of Shared and owns the call, so it can answer after
            // invoke has returned.
            app.spawn([shared, identifier, list = std::move(list), call = std::move(call)]() mutable {
                for (auto& options : list) {
                    // The first failure rejects the whole call; notifications shown earlier in the
                    // batch stay on screen.
                    if (auto shown = show(shared, identifier, std::move(options)); !shown) {
                        return call.reject(shown.error());
                    }
                }
                call.resolve(nlohmann::json(nullptr));
            });
            return;
        }
        if (command == "cancel" || command == "remove_active") {
            // nullopt means every active notification. Only remove_active may leave
            // `notifications` out or null; cancel rejects that.
            std::optional<std::vector<std::int32_t>> ids;
            if (auto it = args.find("notifications"); it != args.end() && !it->is_null()) {
                ids = notification_ids(*it);
                if (!ids) {
                    return bad("notifications", "expected a list of notification ids");
                }
            } else if (command == "cancel") {
                return bad("notifications", "expected a list of notification ids");
            }
            auto shared = m_shared;
            app.spawn([shared, ids = std::move(ids), call = std::move(call)]() mutable {
                close(shared, ids);
                call.resolve(nlohmann::json(nullptr));
            });
            return;
        }
        if (command == "get_pending") {
            // Nothing is scheduled on this platform; every notification shows at once.
            return call.resolve(nlohmann::json::array());
        }
        // Options come out in ascending id order, the order of the map.
        if (command == "get_active") {
            nlohmann::json list = nlohmann::json::array();
            std::lock_guard lock(m_shared->mutex);
            for (const auto& [id, entry] : m_shared->active) {
                list.push_back(entry.first);
            }
            return call.resolve(std::move(list));
        }
        if (command == "register_action_types") {
            auto it = args.find("types");
            // Every entry must be an object with a string `id`; a single bad entry rejects the
            // call before anything is stored.
            if (it == args.end() || !it->is_array() || !std::ranges::all_of(*it, [](const auto& type) {
                    return type.is_object() && string_field(type, "id").has_value();
                })) {
                return bad("types", "expected a list of action types, each with an `id`");
            }
            std::lock_guard lock(m_shared->mutex);
            for (const auto& type : *it) {
                // A type registered again under the same id replaces the earlier one.
                m_shared->action_types[type["id"].get<std::string>()] = type;
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "register_listener") {
            auto event = args.find("event");
            auto handler = args.find("handler");
            if (event == args.end() || !event->is_string()) {
                return bad("event", "expected a string");
            }
            // Must be a non-negative integer, so reading it back as unsigned keeps its value.
            if (handler == args.end() || !handler->is_number_integer() || handler->get<std::int64_t>() < 0) {
                return bad("handler", "expected a callback id");
            }
            std::lock_guard lock(m_shared->mutex);
            // The caller's window and document are stored with the handler, so events go back to
            // the page that registered it.
            m_shared->listeners.emplace(
                event->get<std::string>(),
                PageListener{call.caller().window_label, handler->get<std::uint64_t>(), call.caller().document});
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "list_channels") {
            nlohmann::json list = nlohmann::json::array();
            std::lock_guard lock(m_shared->mutex);
            // Channels come out in id order.
            for (const auto& [id, channel] : m_shared->channels) {
                list.push_back(channel);
            }
            return call.resolve(std::move(list));
        }
        if (command == "create_channel") {
            if (!string_field(args, "id")) {
                return bad("id", "expected a string");
            }
            if (!string_field(args, "name")) {
                return bad("name", "expected a string");
            }
            // The whole argument object is stored, keys beyond `id` and `name` included; a second
            // create with the same id overwrites the first.
            nlohmann::json channel = args;
            std::lock_guard lock(m_shared->mutex);
            m_shared->channels[args["id"].get<std::string>()] = std::move(channel);
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "delete_channel") {
            auto id = string_field(args, "id");
            if (!id) {
                return bad("id", "expected a string");
            }
            std::lock_guard lock(m_shared->mutex);
            // Deleting an id that was never created succeeds quietly.
            m_shared->channels.erase(*id);
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    static Result<> check_options(const nlohmann::json& options) {
        if (!options.is_object()) {
            return fail("expected an object");
        }
        if (!string_field(options, "title")) {
            return fail("`title` must be a string");
        }
        // These keys may be missing or null, but nothing else besides a string.
        for (const char* key : {"body", "icon", "sound", "actionTypeId"}) {
            if (auto it = options.find(key); it != options.end() && !it->is_null() && !it->is_string()) {
                return fail("`" + std::string(key) + "` must be a string");
            }
        }
        // Bounded to 32 bits because ids are kept as std::int32_t; for example 2147483648 is
        // rejected.
        if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
            if (!it->is_number_integer() ||
                it->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                it->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
                return fail("`id` must be a 32-bit integer");
            }
        }
        if (auto it = options.find("schedule"); it != options.end() && !it->is_null()) {
            return fail("scheduled notifications are not supported on this platform");
        }
        return {};
    }

    // Each entry is a bare integer or an object with an integer `id`: [3, {"id": 4}] gives {3, 4},
    // while an object without `id` rejects the whole list.
    static std::optional<std::vector<std::int32_t>> notification_ids(const nlohmann::json& list) {
        if (!list.is_array()) {
            return std::nullopt;
        }
        std::vector<std::int32_t> ids;
        for (const auto& entry : list) {
            const auto& id = entry.is_object() && entry.contains("id") ? entry["id"] : entry;
            if (!id.is_number_integer()) {
                return std::nullopt;
            }
            ids.push_back(static_cast<std::int32_t>(id.get<std::int64_t>()));
        }
        return ids;
    }

    static Result<> show(const std::shared_ptr<Shared>& shared, const std::string& identifier,
                         nlohmann::json options) {
        std::int32_t id = 0;
        std::optional<nlohmann::json> actions;
        {
            std::lock_guard lock(shared->mutex);
            // The page's id was range-checked by check_options. Without one, the next generated id
            // is written back into options, so listeners and get_active see it too.
            if (auto it = options.find("id"); it != options.end() && it->is_number_integer()) {
                id = it->get<std::int32_t>();
            } else {
                id = shared->next_id++;
                options["id"] = id;
            }
            if (auto type = string_field(options, "actionTypeId")) {
                if (auto found = shared->action_types.find(*type); found != shared->action_types.end()) {
                    // A type registered without "actions" gives an empty array and so no buttons.
                    actions = found->second.value("actions", nlohmann::json::array());
                }
            }
        }
        // check_options has already required `title` to be a string.
        const auto title = string_field(options, "title").value_or("");
        auto body = string_field(options, "body");
        if (body) {
            body = body_for_server(*body);
        }
        const auto icon = string_field(options, "icon");
        // notify_notification_new returns a new reference, which NotificationPtr now owns.
        NotificationPtr notification(notify_notification_new(title.c_str(), body ? body->c_str() : nullptr,
                                                             icon ? icon->c_str() : nullptr));
        // Names the app's desktop entry, which is the app identifier.
        notify_notification_set_hint(notification.get(), "desktop-entry",
                                     g_variant_new_string(identifier.c_str()));
        if (auto sound = string_field(options, "sound")) {
            notify_notification_set_hint(notification.get(), "sound-name",
                                         g_variant_new_string(sound->c_str()));
        }
        // Only a boolean true sets the hint; any other value is ignored.
        if (auto silent = options.find("silent");
            silent != options.end() && silent->is_boolean() && silent->get<bool>()) {
            notify_notification_set_hint(notification.get(), "suppress-sound", g_variant_new_boolean(TRUE));
        }
        if (actions && actions->is_array()) {
            for (const auto& action : *actions) {
                // An action without a string `id` gets no button; one without a `title` is
                // labelled with its id.
                auto action_id = string_field(action, "id");
                if (!action_id) {
                    continue;
                }
                const auto label = string_field(action, "title").value_or(*action_id);
                notify_notification_add_action(notification.get(), action_id->c_str(), label.c_str(),
                                               on_action, new CallbackData{shared, id}, free_callback_data);
            }
        }
        // Connected after the buttons so that every notification reports its closing, with or
        // without actions.
        g_signal_connect_data(notification.get(), "closed", G_CALLBACK(on_closed),
                              new CallbackData{shared, id}, free_callback_data_closure, GConnectFlags{});
        // Showing an id that is still on screen replaces that notification.
        NotificationPtr replaced;
        {
            std::lock_guard lock(shared->mutex);
            // The old entry is taken out under the lock and closed after it is released, before
            // the new notification is shown.
            if (auto it = shared->active.find(id); it != shared->active.end()) {
                replaced = std::move(it->second.second);
                shared->active.erase(it);
            }
        }
        if (replaced) {
            (void)notify_notification_close(replaced.get(), nullptr);
        }
        GError* error = nullptr;
        // On failure the notification is never recorded and NotificationPtr drops it; a replaced
        // notification stays closed.
        if (notify_notification_show(notification.get(), &error) == FALSE) {
            std::string message = "failed to show the notification";
            if (error != nullptr) {
                message += std::string(": ") + error->message;
                g_error_free(error);
            }
            return fail(message);
        }
        {
            std::lock_guard lock(shared->mutex);
            // Recorded only once it is on screen, then announced to the "notification" listeners
            // with the final options.
            shared->active[id] = std::make_pair(options, std::move(notification));
        }
        shared->tell_listeners("notification", options);
        return {};
    }

    // Closes the listed notifications, or every one when there is no list.
    static void close(const std::shared_ptr<Shared>& shared,
                      const std::optional<std::vector<std::int32_t>>& ids) {
        // References are collected under the lock and the notifications are closed outside it; the
        // references drop when `closing` goes out of scope.
        std::vector<NotificationPtr> closing;
        {
            std::lock_guard lock(shared->mutex);
            for (auto it = shared->active.begin(); it != shared->active.end();) {
                // Ids with no active notification are ignored.
                if (!ids || std::ranges::find(*ids, it->first) != ids->end()) {
                    closing.push_back(std::move(it->second.second));
                    it = shared->active.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& notification : closing) {
            // A notification the user already dismissed cannot be closed again; nothing is lost.
            (void)notify_notification_close(notification.get(), nullptr);
        }
    }

    // Shared through a pointer because spawned tasks and libnotify callbacks keep it alive,
    // possibly past this plugin.
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::string m_identifier;
};

} // namespace

std::unique_ptr<Plugin> make_notification_plugin() {
    return std::make_unique<Notification>();
}

} // namespace vonu::shell::plugins
