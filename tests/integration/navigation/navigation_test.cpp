// The app's windows in a real session: where their pages may go, what they may save, how a
// window made from the page follows its record and how saved geometry is trusted. Links leave
// for a stub desktop handler that only writes down what it was given, and the pages of another
// origin come from a local web server.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/real_app.hpp"
#include "vonu/config/context.hpp"
#include "vonu/shell/assets/embedded.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vonu::shell::AppHandle;
using vonu::test::command_output;
using vonu::test::eval;
using vonu::test::eventually;
using vonu::test::page_call;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The X window of a shown toplevel with exactly this title, or "" while there is none.
std::string x_window(const std::string& title) {
    std::string pattern;
    for (const char c : title) {
        if (std::string_view("()[]{}.*+?^$|\\").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    auto ids = command_output("xdotool search --onlyvisible --name '^" + pattern + "$' 2>/dev/null");
    return trimmed(ids.substr(0, ids.find('\n')));
}

// A real click of the pointer at (x, y) inside the window with this title.
void click(const std::string& title, int x, int y) {
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = x_window(title)).empty(); })) << "no window titled " << title;
    ASSERT_EQ(std::system(("xdotool mousemove --window " + id + " " + std::to_string(x) + " " +
                           std::to_string(y) + " click 1")
                              .c_str()),
              0);
}

// Puts an element that covers the top left of the page (200 x 100) into a window's page.
void cover_with(AppHandle app, const std::string& label, const std::string& html) {
    eval(app, label,
         "(document.querySelectorAll('.vonu-test').forEach(e => e.remove()), "
         "document.body.insertAdjacentHTML('beforeend', " +
             json(html).dump() +
             "), Object.assign(document.body.lastElementChild.style, {position: 'fixed', left: '0', top: "
             "'0', width: '200px', height: '100px', display: 'block', zIndex: '2147483647', background: "
             "'red'}), document.body.lastElementChild.classList.add('vonu-test'), 0)");
}

// A private desktop: the only handler for web, mail and telephone links writes what it gets to a
// file, the download folder is the test's own, and a local web server stands for the outside.
class PageWindows : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vonu-nav-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        const auto handler = m_dir / "handler.sh";
        write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (m_dir / "opened.txt").string() + "'\n");
        fs::permissions(handler, fs::perms::owner_all);
        write_file(m_dir / "data/applications/vonu-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test Handler\nExec=" + handler.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/"
                       "mailto;x-scheme-handler/tel;\nNoDisplay=true\n");
        write_file(m_dir / "config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=vonu-test-handler.desktop\n"
                   "x-scheme-handler/https=vonu-test-handler.desktop\n"
                   "x-scheme-handler/mailto=vonu-test-handler.desktop\n"
                   "x-scheme-handler/tel=vonu-test-handler.desktop\n");
        write_file(m_dir / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        m_server_pid = std::atoi(command_output("python3 " + std::string(VONU_PAGE_SERVER) + " " +
                                                (m_dir / "port").string() + " " + (m_dir / "requests.txt").string() +
                                                " >/dev/null 2>&1 & echo $!")
                                     .c_str());
        ASSERT_TRUE(eventually([&] { return fs::exists(m_dir / "port"); })) << "the web server never started";
        m_site = "http://127.0.0.1:" + read_file(m_dir / "port");
    }

    void TearDown() override {
        if (m_server_pid > 0) {
            kill(static_cast<pid_t>(m_server_pid), SIGTERM);
        }
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path downloads() const { return m_dir / "downloads"; }
    std::string opened() const { return read_file(m_dir / "opened.txt"); }
    // The address of the document "main" shows.
    static std::string main_page(AppHandle app) { return eval(app, "location.href"); }
    static bool on_the_app(AppHandle app) {
        return eval(app, "location.href.startsWith('vonu-app://localhost/')") == "true";
    }

    fs::path m_dir;
    int m_server_pid = 0;
    std::string m_site;
};

// --- navigation ------------------------------------------------------------------------------

TEST_F(PageWindows, MainStaysOnTheAppAndFollowedLinksGoToTheDesktop) {
    vonu::test::run_real_app([&](AppHandle app) {
        ASSERT_TRUE(on_the_app(app)) << main_page(app);
        std::string expected;
        // A link the user clicks: the desktop opens it, the window stays.
        cover_with(app, "main", "<a href='" + m_site + "/clicked.html'>out</a>");
        click("Vonu (dev)", 50, 50);
        expected += m_site + "/clicked.html\n";
        EXPECT_TRUE(eventually([&] { return opened() == expected; })) << opened();
        // A link with target=_blank and a window.open from a click: the same.
        cover_with(app, "main", "<a target='_blank' href='" + m_site + "/blank.html'>blank</a>");
        click("Vonu (dev)", 50, 50);
        expected += m_site + "/blank.html\n";
        EXPECT_TRUE(eventually([&] { return opened() == expected; })) << opened();
        cover_with(app, "main", "<button>open</button>");
        eval(app, "(document.querySelector('.vonu-test').addEventListener('click', () => window.open('" + m_site +
                      "/opened.html')), 0)");
        click("Vonu (dev)", 50, 50);
        expected += m_site + "/opened.html\n";
        EXPECT_TRUE(eventually([&] { return opened() == expected; })) << opened();
        cover_with(app, "main", "<a href='mailto:help@example.com'>mail</a>");
        click("Vonu (dev)", 50, 50);
        expected += "mailto:help@example.com\n";
        EXPECT_TRUE(eventually([&] { return opened() == expected; })) << opened();
        // Links the desktop is not asked to open: other schemes, and addresses no user chose.
        cover_with(app, "main", "<a href='file:///etc/passwd'>file</a>");
        click("Vonu (dev)", 50, 50);
        // Run later than a click's grace (a script run by the test counts as the user's action).
        eval(app, "(window.__fired = 0, setTimeout(() => (window.open('" + m_site +
                      "/popup.html'), window.__fired++, location.href = '" + m_site + "/scripted.html'), 1500), 0)");
        EXPECT_TRUE(eventually([&] { return eval(app, "window.__fired") == "1"; }));
        eval(app, "(document.querySelector('.vonu-test').remove(), 0)");
        // A last clicked link marks the end: nothing before it may show up after it.
        cover_with(app, "main", "<a href='tel:+15550100'>call</a>");
        click("Vonu (dev)", 50, 50);
        expected += "tel:+15550100\n";
        EXPECT_TRUE(eventually([&] { return opened() == expected; })) << opened();
        EXPECT_EQ(opened(), expected);
        EXPECT_TRUE(on_the_app(app)) << main_page(app);
        EXPECT_TRUE(vonu::test::page_ready(app)) << "the app's page lost its bridge";
        EXPECT_EQ(app.windows().size(), 1u);
    });
}

// --- downloads -------------------------------------------------------------------------------

TEST_F(PageWindows, OnlyTheAppsOwnPagesSaveFilesAndNeverOverOthers) {
    vonu::test::run_real_app([&](AppHandle app) {
        // A page of another origin in a window of its own answers a click with an attachment.
        ASSERT_EQ(page_call(app, "main", "plugin:webview|create_webview_window",
                            "{options: {label: 'site', title: 'Site', x: 820, y: 0, width: 400, height: 300, url: '" + m_site + "/page.html'}}"),
                  json({{"ok", nullptr}}));
        ASSERT_TRUE(eventually([&] { return eval(app, "site", "document.readyState") == "\"complete\""; }));
        click("Site", 50, 50);
        ASSERT_TRUE(eventually([&] { return read_file(m_dir / "requests.txt").find("/file") != std::string::npos; }))
            << "the click never reached the server";
        // The app's page asks for the same file by script: refused before it loads.
        eval(app, "(location.href = '" + m_site + "/file?scripted', 0)");

        // The app's own page saves a file under a hostile name: it lands in the download folder
        // under a safe name, next to (never over) a file of the same name.
        write_file(downloads() / "planted name.sh", "mine\n");
        cover_with(app, "main", "<a>save</a>");
        eval(app, "(Object.assign(document.querySelector('.vonu-test'), {href: URL.createObjectURL(new "
                  "Blob(['from the app\\n'])), download: '../../.planted name.sh'}), 0)");
        click("Vonu (dev)", 50, 50);
        const auto saved = downloads() / "planted name (1).sh";
        EXPECT_TRUE(eventually([&] { return read_file(saved) == "from the app\n"; }))
            << command_output("ls -la " + downloads().string());
        EXPECT_EQ(read_file(downloads() / "planted name.sh"), "mine\n");
        // Nothing else was saved anywhere in the test's home or folders.
        EXPECT_EQ(trimmed(command_output("find '" + m_dir.string() + "' '" + std::string(std::getenv("HOME")) +
                                         "' -name '*planted*' -newer '" + (m_dir / "port").string() +
                                         "' | sort")),
                  saved.string() + "\n" + (downloads() / "planted name.sh").string());
    });
}

// --- a window made from the page -------------------------------------------------------------

// A property of an X window as xprop prints it.
std::string x_property(const std::string& id, const std::string& name) {
    return trimmed(command_output("xprop -id " + id + " " + name + " 2>&1"));
}

TEST_F(PageWindows, WindowsFromThePageFollowTheirRecord) {
    vonu::test::run_real_app([&](AppHandle app) {
        const json ok = {{"ok", nullptr}};
        ASSERT_EQ(page_call(app, "main", "plugin:webview|create_webview_window",
                            "{options: {label: 'popout-a', title: 'Record A', width: 400, height: 300, minWidth: "
                            "300, minHeight: 200, maxWidth: 500, maxHeight: 450, x: 40, y: 50, decorations: "
                            "false, alwaysOnTop: true, skipTaskbar: true, closable: false, maximizable: false, "
                            "minimizable: false, visibleOnAllWorkspaces: true, parent: 'main', userAgent: "
                            "'VonuTest/1'}}"),
                  ok);
        std::string a;
        ASSERT_TRUE(eventually([&] { return !(a = x_window("Record A")).empty(); }));
        const auto state = x_property(a, "_NET_WM_STATE");
        for (const auto* flag : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_STICKY"}) {
            EXPECT_NE(state.find(flag), std::string::npos) << state;
        }
        const auto hints = x_property(a, "WM_NORMAL_HINTS");
        EXPECT_NE(hints.find("minimum size: 300 by 200"), std::string::npos) << hints;
        EXPECT_NE(hints.find("maximum size: 500 by 450"), std::string::npos) << hints;
        // Flags (functions and decorations given), functions: resize and move only, no decorations.
        EXPECT_EQ(x_property(a, "_MOTIF_WM_HINTS"), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x6, 0x0, 0x0, 0x0");
        const auto transient = x_property(a, "WM_TRANSIENT_FOR");
        EXPECT_EQ(transient.substr(transient.rfind(' ') + 1),
                  trimmed(command_output("printf '0x%x' " + x_window("Vonu (dev)"))))
            << transient;
        const auto geometry = command_output("xdotool getwindowgeometry " + a);
        EXPECT_NE(geometry.find("Position: 40,50"), std::string::npos) << geometry;
        EXPECT_NE(geometry.find("Geometry: 400x300"), std::string::npos) << geometry;
        EXPECT_TRUE(eventually([&] { return eval(app, "popout-a", "navigator.userAgent") == "\"VonuTest/1\""; }));

        ASSERT_EQ(page_call(app, "main", "plugin:webview|create_webview_window",
                            "{options: {label: 'popout-b', title: 'Record B', fullscreen: true, transparent: "
                            "true}}"),
                  ok);
        ASSERT_EQ(page_call(app, "main", "plugin:webview|create_webview_window",
                            "{options: {label: 'popout-c', title: 'Record C', maximized: true, alwaysOnBottom: "
                            "true}}"),
                  ok);
        ASSERT_EQ(page_call(app, "main", "plugin:webview|create_webview_window",
                            "{options: {label: 'popout-d', title: 'Record D', width: 300, height: 200, center: "
                            "true, resizable: false}}"),
                  ok);
        ASSERT_EQ(page_call(app, "main", "plugin:webview|create_webview_window",
                            "{options: {label: 'popout-e', title: 'Record E', width: 5000, height: 200, x: 900, "
                            "y: 10, preventOverflow: true}}"),
                  ok);
        std::string b, c, d, e;
        ASSERT_TRUE(eventually([&] {
            return !(b = x_window("Record B")).empty() && !(c = x_window("Record C")).empty() &&
                   !(d = x_window("Record D")).empty() && !(e = x_window("Record E")).empty();
        }));
        EXPECT_NE(x_property(b, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
        EXPECT_NE(command_output("xwininfo -id " + b).find("Depth: 32"), std::string::npos);
        const auto maximized = x_property(c, "_NET_WM_STATE");
        EXPECT_NE(maximized.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << maximized;
        EXPECT_NE(maximized.find("_NET_WM_STATE_BELOW"), std::string::npos) << maximized;
        // Centred on the 1280 x 1024 screen; not resizable, so not maximisable either.
        EXPECT_NE(command_output("xdotool getwindowgeometry " + d).find("Position: 490,412"), std::string::npos)
            << command_output("xdotool getwindowgeometry " + d);
        EXPECT_EQ(x_property(d, "_MOTIF_WM_HINTS"), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x1, 0x2c, 0x0, 0x0, 0x0");
        // Kept on the screen: no wider than it and moved back onto it.
        const auto kept = command_output("xdotool getwindowgeometry " + e);
        EXPECT_NE(kept.find("Position: 0,10"), std::string::npos) << kept;
        EXPECT_NE(kept.find("Geometry: 1280x200"), std::string::npos) << kept;

        // Values the window system cannot hold are refused with the record's key.
        for (const auto* record : {"{label: 'popout-f', width: 1e300}", "{label: 'popout-f', x: 1e300, y: 0}",
                                   "{label: 'popout-f', maxWidth: -5}", "{label: 'popout-f', fullscreen: 'yes'}",
                                   "{label: 'popout-f', parent: 'nowhere'}"}) {
            const auto refused = page_call(app, "main", "plugin:webview|create_webview_window",
                                           "{options: " + std::string(record) + "}");
            EXPECT_TRUE(refused.contains("err")) << record << " -> " << refused.dump();
        }
        EXPECT_FALSE(app.get_window("popout-f"));
    });
}

// --- saved geometry --------------------------------------------------------------------------

TEST_F(PageWindows, HostileSavedGeometryStillOpensASaneMainWindow) {
    const auto identifier =
        vonu::config::build_app_context(vonu::shell::assets::embedded_asset_table()).config.identifier;
    write_file(m_dir / "config" / identifier / ".window-state.json",
               R"({"main": {"x": 1e300, "y": 5, "width": 100000, "height": 5e9, "maximized": false,
                            "visible": true, "decorated": true, "fullscreen": false},
                   "popout-chat": {"x": -90000, "y": -90000, "width": 5000, "height": 700}})");
    vonu::test::run_real_app([&](AppHandle app) {
        std::string id;
        ASSERT_TRUE(eventually([&] { return !(id = x_window("Vonu (dev)")).empty(); }));
        const auto geometry = command_output("xdotool getwindowgeometry " + id);
        EXPECT_NE(geometry.find("Geometry: 800x600"), std::string::npos) << geometry;
        EXPECT_TRUE(vonu::test::page_ready(app));
        // A window whose saved width is wider than the screen opens as wide as the screen, where
        // the system puts it.
        ASSERT_EQ(page_call(app, "main", "plugin:webview|create_webview_window",
                            "{options: {label: 'popout-chat', title: 'Chat'}}"),
                  json({{"ok", nullptr}}));
        std::string chat;
        ASSERT_TRUE(eventually([&] { return !(chat = x_window("Chat")).empty(); }));
        std::string size;
        EXPECT_TRUE(eventually([&] {
            size = command_output("xdotool getwindowgeometry " + chat);
            return size.find("Geometry: 1280x700") != std::string::npos;
        })) << size;
        EXPECT_NE(size.find("Position: 0,0"), std::string::npos) << size;
    });
}

} // namespace
