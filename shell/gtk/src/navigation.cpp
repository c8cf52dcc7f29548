// Where a window's page may go and what it may save: top-level navigations and new-window
// requests are put to the window's navigation handler, downloads to its download handler.
//
// WebKitGTK asks for a navigation decision in every frame without saying which frame, so that
// decision only remembers whether the user asked for the address. The answer to a load is known
// to be the top-level document's: that is where a refused address is stopped, before anything of
// it is shown (the request itself has gone out by then). Mail and telephone links, which never
// load, are decided at once.
#include <algorithm>

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {
namespace {

struct Context {
    GtkBackend* backend;
    WindowId id;
};

void free_context(gpointer data, GClosure* /*closure*/) { delete static_cast<Context*>(data); }

std::string request_uri(WebKitURIRequest* request) {
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

bool ask(GtkWindowRecord& record, const std::string& uri, bool new_window, bool user) {
    if (!record.events.navigation_requested) {
        return !new_window;
    }
    try {
        return record.events.navigation_requested(uri, new_window, user);
    } catch (...) {
        return false;
    }
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* context = static_cast<Context*>(data);
    auto* record = context->backend->find(context->id);
    if (record == nullptr) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = request_uri(webkit_navigation_action_get_request(action));
        const bool user = webkit_navigation_action_is_user_gesture(action) != FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No page opens windows of its own; the handler may hand the address elsewhere.
            (void)ask(*record, uri, true, user);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Mail and telephone links never load, so no load of the main frame would follow: decide
        // here (in a frame such a link has nothing to show either).
        if (uri.starts_with("mailto:") || uri.starts_with("tel:")) {
            if (!ask(*record, uri, false, user)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto& recent = record->recent_navigations;
        recent.emplace_back(uri, user);
        if (recent.size() > 16) {
            recent.erase(recent.begin());
        }
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE) {
            // The top-level document's answer, after any redirects: refused addresses never show.
            // Only an address the user asked for themselves counts as followed, and only once.
            WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
            const gchar* raw = answer != nullptr ? webkit_uri_response_get_uri(answer) : nullptr;
            const std::string uri = raw != nullptr ? raw : "";
            bool user = false;
            auto& recent = record->recent_navigations;
            if (auto it = std::ranges::find(recent, uri, &std::pair<std::string, bool>::first); it != recent.end()) {
                user = it->second;
                recent.erase(it);
            }
            if (!ask(*record, uri, false, user)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        } else {
            // A frame's answer that would be saved as a file: frames are never the app's own pages.
            SoupMessageHeaders* headers =
                webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(response));
            const char* disposition =
                headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
            if (disposition != nullptr && g_ascii_strncasecmp(disposition, "attachment", 10) == 0) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    auto* context = static_cast<Context*>(data);
    auto* record = context->backend->find(context->id);
    if (record != nullptr && load_event == WEBKIT_LOAD_COMMITTED) {
        const gchar* uri = webkit_web_view_get_uri(view);
        record->committed_uri = uri != nullptr ? uri : "";
    }
}

// window.open: no page opens windows of its own; the handler may hand the address elsewhere.
GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
    auto* context = static_cast<Context*>(data);
    if (auto* record = context->backend->find(context->id)) {
        (void)ask(*record, request_uri(webkit_navigation_action_get_request(action)), true,
                  webkit_navigation_action_is_user_gesture(action) != FALSE);
    }
    return nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* context = static_cast<Context*>(data);
    auto* record = context->backend->find(context->id);
    std::optional<std::string> path;
    if (record != nullptr && record->events.download_requested) {
        try {
            path = record->events.download_requested(record->committed_uri, suggested != nullptr ? suggested : "");
        } catch (...) {
            path.reset();
        }
    }
    GCharPtr uri(path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void on_download_started(WebKitWebContext* /*web_context*/, WebKitDownload* download, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    auto window = backend->window_of(webkit_download_get_web_view(download));
    if (!window) {
        // Not started by a page of any window.
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination),
                          new Context{backend, *window}, free_context, GConnectFlags{});
}

} // namespace

void GtkBackend::watch_navigation(WebKitWebView* view, WindowId id) {
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new Context{this, id}, free_context,
                          GConnectFlags{});
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new Context{this, id}, free_context,
                          GConnectFlags{});
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), new Context{this, id}, free_context,
                          GConnectFlags{});
}

void GtkBackend::watch_downloads() {
    g_signal_connect(m_context.get(), "download-started", G_CALLBACK(on_download_started), this);
}

} // namespace vonu::shell::gtk
