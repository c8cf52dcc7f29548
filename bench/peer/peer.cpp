// The Chromium-based peer: the same work as baseline/ on Qt 6 WebEngine. It shows the same
// embedded page from the "vonu-app" scheme and answers every page call with `null`, either on the
// "ipc" scheme (the default) or through a QWebChannel object (--channel). It notes when each
// custom-scheme answer is handed to the engine in the file named by VONU_BENCH_TRACE, in the same
// "<monotonic nanoseconds> <uri>" lines as bench/trace/ writes for the WebKitGTK programs.
//
//   vonu_bench_peer [--channel]                 show the page until killed
//   vonu_bench_peer [--channel] --eval FILE     once the page has loaded, run FILE in it; FILE stores
//                                               a JSON text in window.__benchResult, which is
//                                               printed, then the program exits
#include <brotli/decode.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/content_type.hpp"
#include "peer_host.hpp"
#include "vonu/shell/assets/embedded.hpp"

namespace {

// The call function the page expects, over the second scheme. A plain-text POST without extra
// headers is a request the engine sends without a preflight; the scheme cannot add CORS headers
// to its answers in this Qt version, and the WebKitGTK programs' preflight is cached after the
// first call anyway.
constexpr const char* scheme_bridge = R"js((function () {
  var callbacks = new Map();
  var next = 1;
  function invoke(cmd, args) {
    return fetch("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args),
      headers: { "Content-Type": "text/plain" }
    }).then(function (response) { return response.json(); });
  }
  Object.defineProperty(window, "__VONU_IPC__", { value: Object.freeze({
    invoke: invoke,
    registerCallback: function (fn) { var id = next++; callbacks.set(id, fn); return id; },
    unregisterCallback: function (id) { callbacks.delete(id); },
    dispatch: function () {}
  }) });
})();)js";

// The same call function through a QWebChannel object; calls made before the channel is up wait.
constexpr const char* channel_bridge = R"js((function () {
  var callbacks = new Map();
  var next = 1;
  var host = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.host); });
  });
  function invoke(cmd, args) {
    var body = JSON.stringify(args === undefined ? {} : args);
    return host.then(function (h) {
      return new Promise(function (resolve) { h.invoke(cmd, body, function (reply) { resolve(JSON.parse(reply)); }); });
    });
  }
  Object.defineProperty(window, "__VONU_IPC__", { value: Object.freeze({
    invoke: invoke,
    registerCallback: function (fn) { var id = next++; callbacks.set(id, fn); return id; },
    unregisterCallback: function (id) { callbacks.delete(id); },
    dispatch: function () {}
  }) });
})();)js";

void note(const QUrl& url) {
    static int fd = [] {
        const char* path = std::getenv("VONU_BENCH_TRACE");
        return path == nullptr ? -1 : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }();
    if (fd < 0) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) +
                             " " + url.toString().toStdString() + "\n";
    (void)!write(fd, line.data(), line.size());
}

void reply(QWebEngineUrlRequestJob* job, const QByteArray& type, QByteArray body) {
    auto* buffer = new QBuffer(job);
    buffer->setData(std::move(body));
    buffer->open(QIODevice::ReadOnly);
    note(job->requestUrl());
    job->reply(type, buffer);
}

class PageScheme : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const auto& table = vonu::shell::assets::embedded_asset_table();
        std::string key = job->requestUrl().path().toStdString();
        if (key.empty() || key == "/") {
            key = "/index.html";
        }
        const auto* file = table.find_file(key);
        if (file == nullptr) {
            // Client-side routes all show the page.
            key = "/index.html";
            file = table.find_file(key);
        }
        QByteArray plain(static_cast<qsizetype>(file->plain_size), Qt::Uninitialized);
        std::size_t size = file->plain_size;
        if (BrotliDecoderDecompress(file->data.size(), file->data.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(plain.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
            job->fail(QWebEngineUrlRequestJob::RequestFailed);
            return;
        }
        reply(job, vonu::bench::content_type(key), std::move(plain));
    }
};

class CallScheme : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override { reply(job, "application/json", "null"); }
};

void register_schemes() {
    for (const char* name : {"vonu-app", "ipc"}) {
        QWebEngineUrlScheme scheme(name);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                        QWebEngineUrlScheme::LocalAccessAllowed);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

QWebEngineScript document_start_script(const QString& name, const QString& source) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

} // namespace

int main(int argc, char** argv) {
    std::string eval_script;
    bool channel = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--channel") {
            channel = true;
        } else if (flag == "--eval" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            std::stringstream text;
            text << in.rdbuf();
            eval_script = text.str();
        }
    }
    register_schemes();
    QApplication app(argc, argv);

    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/vonu-bench-peer";
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/vonu-bench-peer";
    QWebEngineProfile profile(QStringLiteral("bench"));
    profile.setPersistentStoragePath(data);
    profile.setCachePath(cache);
    PageScheme page_scheme;
    CallScheme call_scheme;
    profile.installUrlSchemeHandler("vonu-app", &page_scheme);
    profile.installUrlSchemeHandler("ipc", &call_scheme);

    if (channel) {
        QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!library.open(QIODevice::ReadOnly)) {
            std::cerr << "qwebchannel.js is not in the Qt resources\n";
            return 1;
        }
        profile.scripts()->insert(document_start_script("qwebchannel", QString::fromUtf8(library.readAll())));
        profile.scripts()->insert(document_start_script("bridge", QString::fromUtf8(channel_bridge)));
    } else {
        profile.scripts()->insert(document_start_script("bridge", QString::fromUtf8(scheme_bridge)));
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Vonu peer"));
    window.resize(800, 600);
    auto* view = new QWebEngineView(&window);
    auto* page = new QWebEnginePage(&profile, view);
    view->setPage(page);
    PeerHost host;
    QWebChannel web_channel;
    if (channel) {
        web_channel.registerObject(QStringLiteral("host"), &host);
        page->setWebChannel(&web_channel);
    }
    window.setCentralWidget(view);

    bool evaluated = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        page->runJavaScript(QStringLiteral("window.__benchResult === undefined ? null : window.__benchResult"),
                            [&](const QVariant& value) {
                                if (value.typeId() == QMetaType::QString) {
                                    poll.stop();
                                    std::cout << value.toString().toStdString() << std::endl;
                                    QApplication::quit();
                                }
                            });
    });
    QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool) {
        if (eval_script.empty() || evaluated) {
            return;
        }
        evaluated = true;
        page->runJavaScript(QString::fromStdString(eval_script));
        poll.start();
    });
    view->load(QUrl(QStringLiteral("vonu-app://localhost/index.html")));
    window.show();
    const int code = QApplication::exec();
    // Nothing is kept: the process ends without tearing the engine down.
    std::cout.flush();
    std::_Exit(code);
}
