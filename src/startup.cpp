/*
 * Starts the process. It builds the shell with its plugins and handlers, creates the application
 * context on a separate thread with a large stack, then builds the app on the GTK backend and runs
 * its event loop. The run's exit code either restarts the same executable with the same arguments
 * or ends the process with that code. Failures while building panic.
 */
#include "startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "exit_handling.hpp"
#include "popout.hpp"
#include "setup.hpp"
#include "shortcuts.hpp"
#include "second_instance.hpp"
#include "vonu/build_settings.hpp"
#include "vonu/config/context.hpp"
#include "vonu/panic/panic.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/shell/plugins/process_arguments.hpp"

#include "crash_reporting.hpp"

namespace vonu::app {
namespace {

// Shared between create_context_on_thread and its thread. The caller fills body, the thread fills
// context or panicked, and the caller reads them only after the join.
struct ContextThread {
    const std::function<shell::AppContext()>* body = nullptr;
    std::optional<shell::AppContext> context;
    bool panicked = false;
};

void* context_thread_main(void* data) {
    auto* thread = static_cast<ContextThread*>(data);
    panic::set_thread_name(std::string(context_thread_name));
    // Any exception is a panic too: it is reported like one before the thread ends.
    thread->panicked = !panic::catch_unwind([thread] { thread->context = (*thread->body)(); });
    return nullptr;
}

void add(shell::Builder& builder, std::unique_ptr<shell::Plugin> plugin) {
    if (auto added = builder.add_plugin(std::move(plugin)); !added) {
        panic::panic(added.error().message);
    }
}

// Replaces the process image with this executable and the same argument list. execv returns only
// on failure, which ends the process with status 1.
[[noreturn]] void restart_process() {
    auto args = shell::plugins::process_arguments();
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // execv needs the argument vector ended by a null pointer.
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::cerr << "error: failed to restart: " << std::strerror(errno) << "\n";
    std::exit(1);
}

} // namespace

shell::Builder make_builder() {
    namespace p = shell::plugins;
    shell::Builder builder;
    add(builder, p::make_http_plugin());
    add(builder, p::make_oauth_plugin());
    add(builder, p::make_opener_plugin());
    add(builder, p::make_notification_plugin());
    add(builder, p::make_os_plugin());
    add(builder, p::make_process_plugin());
    add(builder, p::make_store_plugin());
    add(builder, p::make_clerk_plugin({.publishable_key = std::string(settings::identity_publishable_key)}));
    add(builder, p::make_window_state_plugin({.filename = ".window-state.json",
                                               .flags = p::StateFlags::all,
                                               .denylist = {},
                                               .skip_initial_state = {}}));
    add(builder, p::make_autostart_plugin({.mode = p::LaunchMode::launch_agent, .args = {"--launched-at-login"}}));
    // A second start's arguments are handed to handle_second_instance.
    add(builder, p::make_single_instance_plugin(handle_second_instance));
    add(builder, p::make_deep_link_plugin());
    add(builder, p::make_updater_plugin());
    add(builder, p::make_global_shortcut_plugin(handle_global_shortcut));
    builder.invoke_handler(handle_command);
    builder.setup(setup_app);
    return builder;
}

shell::AppContext create_context_on_thread(const std::function<shell::AppContext()>& body) {
    // thread lives in this frame, and the join below comes before the frame is left, so the new
    // thread's pointer to it stays valid the whole time.
    ContextThread thread{.body = &body, .context = std::nullopt, .panicked = false};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 8 MiB is 8 × 1024 × 1024 = 8388608 bytes.
    pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t handle{};
    const int created = pthread_create(&handle, &attributes, context_thread_main, &thread);
    pthread_attr_destroy(&attributes);
    // pthread_create returns the error number itself rather than setting errno, hence
    // strerror(created).
    if (created != 0) {
        panic::panic("unable to create thread with 8MiB stack: " + std::string(std::strerror(created)));
    }
    pthread_join(handle, nullptr);
    // A context left empty without a panic is treated the same way.
    if (thread.panicked || !thread.context) {
        std::cerr << "error: creating the generated context panicked\n";
        std::exit(panic::panic_exit_status);
    }
    return std::move(*thread.context);
}

void run() {
    panic::install_terminate_handler();
    // Kept for the life of the process: run never returns.
    [[maybe_unused]] auto guard = init_crash_reporting();
    shell::Builder builder = make_builder();
    shell::AppContext context =
        create_context_on_thread([] { return config::build_app_context(shell::assets::embedded_asset_table()); });
    auto app = builder.build(std::move(context), shell::gtk::make_backend());
    if (!app) {
        panic::panic("error while building the application: " + app.error().message);
    }
    // handle_run_event decides on every close and exit request while the loop runs.
    const int code = app->run(handle_run_event);
    if (code == shell::restart_exit_code) {
        restart_process();
    }
    std::exit(code);
}

} // namespace vonu::app
