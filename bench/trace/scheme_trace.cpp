// Preloaded into a program under measurement: notes the monotonic time at which each answer to a
// custom-scheme request is handed to the web engine, with the request's address, one line per
// answer ("<nanoseconds> <uri>") in the file named by VONU_BENCH_TRACE. With VONU_BENCH_NO_INSPECTOR
// set it also keeps page inspectors closed, to tell what the product's open inspector costs. The
// product itself is not changed; the same library watches the baseline.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <webkit2/webkit2.h>

namespace {

void note(WebKitURISchemeRequest* request) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    static int fd = [] {
        const char* path = std::getenv("VONU_BENCH_TRACE");
        return path == nullptr ? -1 : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }();
    if (fd < 0) {
        return;
    }
    char line[2048];
    const int size = std::snprintf(line, sizeof line, "%lld %s\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                   webkit_uri_scheme_request_get_uri(request));
    if (size > 0) {
        (void)!write(fd, line,
                     static_cast<std::size_t>(size) < sizeof line ? static_cast<std::size_t>(size)
                                                                  : sizeof line - 1);
    }
}

template <class Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                    WebKitURISchemeResponse* response) {
    using Fn = void (*)(WebKitURISchemeRequest*, WebKitURISchemeResponse*);
    static const auto real = next_symbol<Fn>("webkit_uri_scheme_request_finish_with_response");
    note(request);
    real(request, response);
}

void webkit_uri_scheme_request_finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
                                      const gchar* content_type) {
    using Fn = void (*)(WebKitURISchemeRequest*, GInputStream*, gint64, const gchar*);
    static const auto real = next_symbol<Fn>("webkit_uri_scheme_request_finish");
    note(request);
    real(request, stream, length, content_type);
}

void webkit_web_inspector_show(WebKitWebInspector* inspector) {
    using Fn = void (*)(WebKitWebInspector*);
    static const auto real = next_symbol<Fn>("webkit_web_inspector_show");
    if (std::getenv("VONU_BENCH_NO_INSPECTOR") == nullptr) {
        real(inspector);
    }
}

} // extern "C"
