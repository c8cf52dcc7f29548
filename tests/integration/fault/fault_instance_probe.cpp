// The program as it starts for real (the product's plugins, context and window), with one addition:
// every "deep-link" event it emits is appended as a line to the file named by VONU_FAULT_LINKS, so
// that a test can see from outside which links the running instance received.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "exit_handling.hpp"
#include "startup.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/gtk/backend.hpp"

int main() {
    const char* links_file = std::getenv("VONU_FAULT_LINKS");
    if (links_file == nullptr) {
        std::fprintf(stderr, "VONU_FAULT_LINKS names the file of received links\n");
        return 2;
    }
    auto builder = vonu::app::make_builder();
    auto context = vonu::app::create_context_on_thread(
        [] { return vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()); });
    auto app = builder.build(std::move(context), vonu::shell::gtk::make_backend());
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().message.c_str());
        return 1;
    }
    const std::string path = links_file;
    app->handle().listen("deep-link", [path](const nlohmann::json& link) {
        const std::string line = (link.is_string() ? link.get<std::string>() : link.dump()) + "\n";
        // One write per line with O_APPEND: lines never interleave.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)::write(fd, line.data(), line.size());
            ::close(fd);
        }
    });
    return app->run(vonu::app::handle_run_event);
}
