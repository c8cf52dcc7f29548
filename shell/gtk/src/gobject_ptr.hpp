// Owning handles for GLib-allocated objects.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vonu::shell::gtk {

// Skips null, so it also works when called directly; a GObjectPtr releases its one reference when
// it is reset or goes out of scope.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Frees strings and buffers that GLib hands over with g_free.
struct GFree {
    void operator()(gpointer data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

} // namespace vonu::shell::gtk
