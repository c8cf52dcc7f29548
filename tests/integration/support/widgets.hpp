// Helpers of the real-window tests that look at and click the drawn GTK widgets themselves: GTK
// calls on the main loop, and where a widget is on the screen once the user can reach it.
#pragma once

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/real_app.hpp"

namespace vonu::test {

// A widget's middle on the screen, or what it still lacks before a click can reach it.
struct Placement {
    std::optional<std::pair<int, int>> point;
    std::string missing;
};

// Where the middle of `widget` is on the screen, once it is shown, realised, mapped, has its size
// and lies inside its mapped, viewable toplevel, which itself is placed on the screen. A widget in
// a popped-up menu also needs that menu to hold the grab, or a click goes elsewhere. Main loop only.
inline Placement widget_placement(GtkWidget* widget) {
    auto lacking = [](std::string what) { return Placement{std::nullopt, std::move(what)}; };
    if (widget == nullptr) {
        return lacking("to exist");
    }
    if (gtk_widget_get_visible(widget) == FALSE) {
        return lacking("to be shown");
    }
    if (gtk_widget_get_realized(widget) == FALSE) {
        return lacking("to be realised");
    }
    if (gtk_widget_get_mapped(widget) == FALSE) {
        return lacking("to be mapped");
    }
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* top_window = gtk_widget_is_toplevel(top) != FALSE ? gtk_widget_get_window(top) : nullptr;
    if (top_window == nullptr || gtk_widget_get_mapped(top) == FALSE || gdk_window_is_viewable(top_window) == FALSE) {
        return lacking("its window to be mapped and viewable");
    }
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (parent != nullptr && GTK_IS_MENU(parent) && gtk_grab_get_current() != parent) {
        return lacking("its menu to hold the grab");
    }
    GtkAllocation size{};
    gtk_widget_get_allocation(widget, &size);
    if (size.width <= 1 || size.height <= 1) {
        return lacking("a size (it has " + std::to_string(size.width) + "x" + std::to_string(size.height) + ")");
    }
    int x = 0;
    int y = 0;
    if (gtk_widget_translate_coordinates(widget, top, size.width / 2, size.height / 2, &x, &y) == FALSE) {
        return lacking("a place in its window");
    }
    const int top_width = gdk_window_get_width(top_window);
    const int top_height = gdk_window_get_height(top_window);
    if (x <= 0 || y <= 0 || x >= top_width || y >= top_height) {
        return lacking("a place inside its window (its middle is at " + std::to_string(x) + "," +
                       std::to_string(y) + " of " + std::to_string(top_width) + "x" +
                       std::to_string(top_height) + ")");
    }
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(top_window, &origin_x, &origin_y);
    GdkWindow* root = gdk_get_default_root_window();
    const int screen_x = origin_x + x;
    const int screen_y = origin_y + y;
    if (origin_x < 0 || origin_y < 0 || screen_x >= gdk_window_get_width(root) ||
        screen_y >= gdk_window_get_height(root)) {
        return lacking("its window to be placed on the screen (the middle would be at " +
                       std::to_string(screen_x) + "," + std::to_string(screen_y) + ")");
    }
    return Placement{std::pair{screen_x, screen_y}, {}};
}

// Waits until the widget that `find` gives (on the main loop) is placed on the screen, and at the
// same point twice in a row (a menu may be moved once more after it is mapped). Gives the point,
// or fails the test naming `what` and what it still lacked.
inline std::optional<std::pair<int, int>> wait_until_placed(::vonu::shell::AppHandle app, const std::string& what,
                                                          const std::function<GtkWidget*()>& find,
                                                          std::chrono::seconds limit = 60s) {
    Placement last;
    std::optional<std::pair<int, int>> before;
    const bool placed = eventually(
        [&] {
            last = on_main<Placement>(app, [find] { return widget_placement(find()); },
                                      Placement{std::nullopt, "the main loop to answer"});
            const bool steady = last.point.has_value() && before == last.point;
            before = last.point;
            return steady;
        },
        limit);
    if (!placed) {
        ADD_FAILURE() << "gave up after " << limit.count() << " s waiting for " << what << ": it still needed "
                      << (last.missing.empty() ? std::string("to stay in one place") : last.missing);
        return std::nullopt;
    }
    return last.point;
}

// Moves the pointer to a screen point and, once `ready` holds (on the main loop), clicks there.
// Fails the test naming `what` when xdotool fails or `ready` never holds.
inline bool click_at(::vonu::shell::AppHandle app, const std::string& what, std::pair<int, int> point,
                     const std::function<bool()>& ready = {}) {
    const std::string move = "xdotool mousemove -- " + std::to_string(point.first) + " " + std::to_string(point.second);
    if (std::system(move.c_str()) != 0) {
        ADD_FAILURE() << "xdotool could not move the pointer to " << what << ": " << move;
        return false;
    }
    if (ready && !eventually([&] { return on_main<bool>(app, ready); }, 60s)) {
        ADD_FAILURE() << "gave up after 60 s waiting for " << what << " to take the pointer";
        return false;
    }
    if (std::system("xdotool click 1") != 0) {
        ADD_FAILURE() << "xdotool could not click " << what;
        return false;
    }
    return true;
}

} // namespace vonu::test
