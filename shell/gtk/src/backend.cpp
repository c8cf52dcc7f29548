#include "vonu/shell/gtk/backend.hpp"

#include "gtk_backend.hpp"

namespace vonu::shell::gtk {

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
    // Destroying a window runs its signal handlers, which must find nothing left to report to.
    auto windows = std::move(m_windows);
    m_windows.clear();
    for (auto& [id, record] : windows) {
        record->events = {};
        if (!record->destroyed && record->window != nullptr) {
            record->destroyed = true;
            gtk_widget_destroy(record->window);
        }
    }
    m_trays.clear();
    for (gpointer accelerators : m_tray_accelerators) {
        g_object_unref(accelerators);
    }
    if (m_loop != nullptr) {
        g_main_loop_unref(m_loop);
    }
}

Result<> GtkBackend::init(const BackendOptions& options) {
    m_options = options;
    m_main_thread = std::this_thread::get_id();
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        const char* display = g_getenv("DISPLAY");
        return fail(std::string("cannot open display: ") + (display != nullptr ? display : "(none)"));
    }
    m_loop = g_main_loop_new(nullptr, FALSE);
    auto web = init_web_context();
    if (web) {
        watch_downloads();
    }
    return web;
}

int GtkBackend::run() {
    m_running = true;
    g_main_loop_run(m_loop);
    m_running = false;
    return m_exit_code;
}

void GtkBackend::quit(int code) {
    m_exit_code = code;
    if (m_loop != nullptr) {
        g_main_loop_quit(m_loop);
    }
}

namespace {

struct PostedTask {
    std::function<void()> task;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<PostedTask*>(data);
    try {
        posted->task();
    } catch (...) {
        // Nothing thrown may cross into GLib; a task that fails has nowhere to report to.
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

} // namespace

void GtkBackend::post(std::function<void()> task) {
    // The destroy notify frees the closure also when the loop ends before the task runs.
    auto* posted = new PostedTask{std::move(task)};
    // Always deferred, also on the main thread, so a task never runs inside its poster.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
}

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

GtkWindowRecord* GtkBackend::find(WindowId id) {
    auto it = m_windows.find(id);
    if (it == m_windows.end() || it->second->destroyed) {
        return nullptr;
    }
    return it->second.get();
}

void GtkBackend::forget(WindowId id) { m_windows.erase(id); }

std::optional<WindowId> GtkBackend::window_of(WebKitWebView* view) const {
    for (const auto& [id, record] : m_windows) {
        if (record->view == view && !record->destroyed) {
            return id;
        }
    }
    return std::nullopt;
}

} // namespace vonu::shell::gtk
