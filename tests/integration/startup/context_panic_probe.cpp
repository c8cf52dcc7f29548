// A program that fails inside the context-creation thread the way a broken configuration would.
#include "startup.hpp"
#include "vonu/panic/panic.hpp"

int main() {
    vonu::panic::install_terminate_handler();
    vonu::app::create_context_on_thread([]() -> vonu::shell::AppContext {
        vonu::panic::panic("injected failure while building the context");
    });
    return 0;
}
