// One running instance per user session. The first start owns the application's name on the
// session bus; a later start hands its arguments and working directory to that owner and ends.
// Without a session bus every start runs on its own.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "vonu/build_settings.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/process_arguments.hpp"
#include "vonu/url/url.hpp"

namespace vonu::shell::plugins {
namespace {

// A handover can fail only when the owner vanished between our registration and the call; by
// then the bus has freed the name, so registering again makes this start the owner. The bound
// only guards against an owner that keeps answering with errors.
constexpr int handover_attempts = 5;

// The stock local handler may act on options of GApplication's own (--gapplication-service and,
// depending on the version, --help); ours declines at once, so the owner receives the argument
// list exactly as it was given.
gboolean forward_untouched(GApplication* /*application*/, gchar*** /*arguments*/, int* exit_status) {
    *exit_status = 0;
    return FALSE;
}

void init_handover_class(gpointer klass, gpointer /*data*/) {
    static_cast<GApplicationClass*>(klass)->local_command_line = forward_untouched;
}

GType handover_application_type() {
    static const GType type = g_type_register_static_simple(
        g_application_get_type(), "VonuSingleInstanceApplication",
        static_cast<guint>(sizeof(GApplicationClass)), init_handover_class,
        static_cast<guint>(sizeof(GApplication)), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ApplicationPtr = std::unique_ptr<GApplication, ObjectUnref>;

// Sends this process's arguments (and, inside GIO's platform data, its working directory) to
// the owner and waits for its answer: 0 once the owner has taken them.
int hand_over(GApplication* application) {
    auto args = process_arguments();
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return g_application_run(application, static_cast<int>(args.size()), argv.data());
}

class SingleInstance final : public Plugin {
public:
    explicit SingleInstance(SecondInstanceCallback callback) : m_callback(std::move(callback)) {}
    ~SingleInstance() override {
        if (m_application && m_handler != 0) {
            g_signal_handler_disconnect(m_application.get(), m_handler);
        }
    }
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    std::string_view name() const override { return "single-instance"; }

    Result<> setup(AppHandle app) override {
        // Weak: the application state owns this plugin.
        m_state = app.state();
        const std::string id(settings::identifier);
        if (g_application_id_is_valid(id.c_str()) == FALSE) {
            std::cerr << "warning: `" << id << "` is not a valid application id; running without the "
                      << "single-instance check\n";
            return {};
        }
        for (int attempt = 1; attempt <= handover_attempts; ++attempt) {
            ApplicationPtr application(static_cast<GApplication*>(
                g_object_new(handover_application_type(), "application-id", id.c_str(), "flags",
                             G_APPLICATION_HANDLES_COMMAND_LINE, nullptr)));
            const gulong handler = g_signal_connect_data(application.get(), "command-line",
                                                         reinterpret_cast<GCallback>(&on_command_line), this,
                                                         nullptr, static_cast<GConnectFlags>(0));
            // Registering on the main thread, with no context pushed, exports the application's
            // objects on the default main context: the shell's loop dispatches the owner's calls.
            GError* error = nullptr;
            if (g_application_register(application.get(), nullptr, &error) == FALSE) {
                std::cerr << "warning: single-instance registration failed: "
                          << (error != nullptr ? error->message : "unknown error") << "\n";
                g_clear_error(&error);
                g_signal_handler_disconnect(application.get(), handler);
                return {};
            }
            // No session bus registers locally: this start is then the only instance.
            if (g_application_get_is_remote(application.get()) == FALSE) {
                m_application = std::move(application);
                m_handler = handler;
                return {};
            }
            g_signal_handler_disconnect(application.get(), handler);
            if (hand_over(application.get()) == 0) {
                // Nothing of this start is needed any more; skip the teardown of a half-built shell.
                std::fflush(nullptr);
                std::_Exit(0);
            }
        }
        std::cerr << "warning: the running instance did not take this start's arguments; running without the "
                  << "single-instance check\n";
        return {};
    }

private:
    static int on_command_line(GApplication* /*application*/, GApplicationCommandLine* command_line,
                               gpointer data) {
        auto* self = static_cast<SingleInstance*>(data);
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> args;
        // Whatever a start was given goes on as text: bytes that are not UTF-8 become U+FFFD, so
        // that no event or JSON made from an argument carries them.
        for (int i = 0; i < argc; ++i) {
            args.push_back(url::well_formed_utf8(argv[i]));
        }
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        std::string working_directory = url::well_formed_utf8(cwd != nullptr ? cwd : "");
        auto state = self->m_state.lock();
        if (!state || !self->m_callback) {
            return 0;
        }
        AppHandle app(std::move(state));
        app.spawn([callback = self->m_callback, app, args = std::move(args),
                   working_directory = std::move(working_directory)]() mutable {
            callback(app, std::move(args), std::move(working_directory));
        });
        return 0;
    }

    SecondInstanceCallback m_callback;
    std::weak_ptr<detail::AppState> m_state;
    ApplicationPtr m_application;
    gulong m_handler = 0;
};

} // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceCallback callback) {
    return std::make_unique<SingleInstance>(std::move(callback));
}

} // namespace vonu::shell::plugins
