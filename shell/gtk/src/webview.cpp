// The web engine side: one web context for all windows, the shell's two schemes, the bridge
// script, scripts run in pages and the inspector.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include "gtk_backend.hpp"
#include "vonu/shell/dispatch.hpp"

namespace vonu::shell::gtk {
namespace {

struct SchemeContext {
    GtkBackend* backend;
    bool ipc;
};

// WebKit calls this for every request on either registered scheme; the context registered with the
// scheme decides, through its ipc flag, whether the request is answered as an asset or as a bridge
// call.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* context = static_cast<SchemeContext*>(data);
    context->backend->handle_scheme_request(request, context->ipc);
}

// WebKit runs this when it drops the scheme handler, so each SchemeContext allocated in
// init_web_context is freed exactly there.
void free_scheme_context(gpointer data) { delete static_cast<SchemeContext*>(data); }

// Collects the request body in 64 KiB chunks until the stream ends or reports an error (a read of
// zero or less); a request without a body yields an empty vector.
std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
    std::vector<std::uint8_t> body;
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    if (!stream) {
        return body;
    }
    std::array<std::uint8_t, 65536> chunk{};
    while (true) {
        const gssize read = g_input_stream_read(stream.get(), chunk.data(), chunk.size(), nullptr, nullptr);
        if (read <= 0) {
            break;
        }
        body.insert(body.end(), chunk.begin(), chunk.begin() + read);
        // One byte past the limit is enough for the dispatcher to refuse the call.
        if (body.size() > limit) {
            break;
        }
    }
    return body;
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
    // The body moves to the heap because the response stream outlives this function, and the
    // stream only points at these bytes.
    auto* bytes = new std::vector<std::uint8_t>(std::move(response.body));
    // The no-op destroy function leaves freeing to the data attached below, which goes with the
    // stream's last reference.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {}));
    // The stream reads straight from the vector; free it together with the stream.
    g_object_set_data_full(G_OBJECT(stream.get()), "vonu-body", bytes,
                           [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
    GObjectPtr<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
    // The reason phrase is left to WebKit, which derives it from the status.
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // An explicit content type wins over a Content-Type header from the response's own list,
    // replacing it rather than adding a second one.
    if (!response.content_type.empty()) {
        soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    }
    // Takes ownership of the headers.
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    // Our references to the stream and the response drop at the end of this scope; WebKit holds
    // its own while the page reads the body.
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source, const std::string& pattern) {
    // A null-terminated allow list with the one pattern; scripts run only in top frames and before
    // any page script, so a page cannot act before the bridge exists.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// An origin as a JavaScript string literal (origins hold no quote or backslash).
std::string js_string(const std::string& text) { return "\"" + text + "\""; }

// "http://host:port" -> "http://host/*": every page of the host, whatever its port.
std::string origin_pattern(const std::string& origin) {
    const auto host_start = origin.find("://");
    if (host_start == std::string::npos) {
        return origin + "/*";
    }
    std::string_view rest = std::string_view(origin).substr(host_start + 3);
    const auto port = rest.starts_with('[') ? rest.find("]:") : rest.rfind(':');
    if (port != std::string_view::npos) {
        rest = rest.substr(0, rest.starts_with('[') ? port + 1 : port);
    }
    return origin.substr(0, host_start + 3) + std::string(rest) + "/*";
}

} // namespace

// Stores cookies, storage and caches under the data directory, with the cache in its "cache"
// subdirectory; must run before make_web_view, which builds every view on m_context.
Result<> GtkBackend::init_web_context() {
    const std::string cache_dir = m_options.data_directory + "/cache";
    GObjectPtr<WebKitWebsiteDataManager> data_manager(
        webkit_website_data_manager_new("base-data-directory", m_options.data_directory.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    m_context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    if (!m_context) {
        return fail("failed to create the web context");
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
    // Both schemes count as secure and CORS-enabled, so pages served from them get secure-context
    // features and can fetch across the two schemes.
    for (const auto* scheme : {m_options.asset_scheme.c_str(), m_options.ipc_scheme.c_str()}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // Two registrations share one handler; the heap context tells them apart and is owned by
    // WebKit from here on.
    webkit_web_context_register_uri_scheme(m_context.get(), m_options.asset_scheme.c_str(), on_scheme_request,
                                           new SchemeContext{this, false}, free_scheme_context);
    webkit_web_context_register_uri_scheme(m_context.get(), m_options.ipc_scheme.c_str(), on_scheme_request,
                                           new SchemeContext{this, true}, free_scheme_context);
    return {};
}

WebKitWebView* GtkBackend::make_web_view() {
    // The view takes its own reference to the content manager, and ours drops when this function
    // returns.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (!m_options.bridge_script.empty()) {
        // Only pages of the shell's own origin get the bridge (and with it the per-run key).
        const std::string own_pages = m_options.asset_scheme + "://localhost/*";
        add_top_frame_script(content.get(), m_options.bridge_script, own_pages);
        if (!m_options.dev_origin.empty()) {
            // And, in a development build, pages of its server. A pattern names no port, so the
            // script itself checks the whole origin before it sets anything up.
            add_top_frame_script(content.get(),
                                 "if (location.origin === " + js_string(m_options.dev_origin) + ") {\n" +
                                     m_options.bridge_script + "}\n",
                                 origin_pattern(m_options.dev_origin));
        }
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                              "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Developer extras start on for every view; apply_web_settings turns them off for a window
    // whose configuration says so.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    return view;
}

// Asset requests are answered before this returns; IPC requests may be answered later and from any
// thread through the responder.
void GtkBackend::handle_scheme_request(WebKitURISchemeRequest* request, bool ipc) {
    SchemeRequest incoming;
    if (auto window = window_of(webkit_uri_scheme_request_get_web_view(request))) {
        incoming.window = *window;
    }
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    incoming.uri = uri != nullptr ? uri : "";
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    incoming.method = method != nullptr ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        // Names are lower-cased so lookups ignore case; when a name repeats, the last value seen
        // replaces the earlier ones.
        while (soup_message_headers_iter_next(&iter, &name, &value) != FALSE) {
            std::string key(name);
            for (auto& c : key) {
                c = static_cast<char>(g_ascii_tolower(c));
            }
            incoming.headers[key] = value;
        }
    }
    if (!ipc) {
        // Without an asset handler every asset request gets an empty 404.
        finish(request, m_options.schemes.asset ? m_options.schemes.asset(incoming)
                                                : SchemeResponse{.status = 404, .content_type = "text/plain",
                                                                 .headers = {}, .body = {}});
        return;
    }
    // Only IPC requests have their body read, capped just past max_ipc_body.
    incoming.body = read_body(request, max_ipc_body);
    // The request stays alive until it is answered, which may happen on another thread.
    g_object_ref(request);
    // Posting keeps every call of finish, and the unref after it, on the main thread even when the
    // dispatcher answers from a worker.
    auto responder = [this, request](SchemeResponse response) {
        auto answer = [request, response = std::move(response)]() mutable {
            finish(request, std::move(response));
            g_object_unref(request);
        };
        if (is_main_thread()) {
            answer();
        } else {
            post(std::move(answer));
        }
    };
    if (m_options.schemes.ipc) {
        m_options.schemes.ipc(std::move(incoming), std::move(responder));
    } else {
        // Without an IPC handler the call still goes through the responder, so the reference taken
        // above is dropped.
        responder(SchemeResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = {}});
    }
}

Result<> GtkBackend::open_devtools(WindowId id) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    webkit_web_inspector_show(webkit_web_view_get_inspector(record->view));
    return {};
}

// Runs the script with no callback: its result and any error are discarded.
Result<> GtkBackend::evaluate_script(WindowId id, const std::string& script) {
    auto* record = find(id);
    if (record == nullptr) {
        return fail("the window is gone");
    }
    webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

namespace {

struct PendingEvaluation {
    std::function<void(Result<std::string>)> done;
};

// The unique_ptr takes the PendingEvaluation back from WebKit, so the callback is freed on the
// error path and the success path alike.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingEvaluation> pending(static_cast<PendingEvaluation*>(data));
    GError* raw_error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
    if (value == nullptr) {
        GErrorPtr error(raw_error);
        pending->done(fail(error ? error->message : "the script failed"));
        return;
    }
    GObjectPtr<JSCValue> owned(value);
    std::string json = "null";
    // An undefined result, or one with no JSON form, reaches the caller as the text "null".
    if (jsc_value_is_undefined(value) == FALSE) {
        GCharPtr text(jsc_value_to_json(value, 0));
        if (text) {
            json = text.get();
        }
    }
    pending->done(std::move(json));
}

} // namespace

// When the window is gone, done runs before this returns; otherwise it runs later from
// on_evaluated.
void GtkBackend::evaluate_script_for_result(WindowId id, const std::string& script,
                                            std::function<void(Result<std::string>)> done) {
    auto* record = find(id);
    if (record == nullptr) {
        done(fail("the window is gone"));
        return;
    }
    webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, new PendingEvaluation{std::move(done)});
}

} // namespace vonu::shell::gtk
