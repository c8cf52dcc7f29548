#include "bridge_script.hpp"

#include <string>

#include "vonu/shell/dispatch.hpp"

namespace vonu::shell::detail {
namespace {

// "@KEY@" is replaced by the per-run key and "@MAX_BODY@" by the largest body the shell reads.
// Calls travel as POST requests to the ipc scheme; the shell decides who called from the web view
// and the request's Origin, never from the body.
constexpr std::string_view script_template = R"js((function () {
  if (window.__VONU_IPC__) return;
  var key = "@KEY@";
  var maxBody = @MAX_BODY@;
  // Names this document to the shell, which ties what it sends back (events, callbacks) to the
  // document that asked: a script meant for this page and run after a navigation does nothing.
  var documentId = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }).join("");
  var tooLarge = "the call's arguments are too large";
  var callbacks = new Map();
  var nextCallback = 1;
  function isRaw(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    var raw = isRaw(args);
    var headers = {
      "Content-Type": raw ? "application/octet-stream" : "application/json",
      "Vonu-Invoke-Key": key,
      "Vonu-Document": documentId
    };
    if (options && options.headers) {
      for (var name in options.headers) headers[name] = options.headers[name];
    }
    var body = raw ? args : JSON.stringify(args);
    // Oversized calls are refused here, before the engine copies them into its request (and into
    // the inspector's record of it); the shell refuses them again on its side.
    if (raw ? body.byteLength > maxBody
            : body.length > maxBody || (body.length * 3 > maxBody && new TextEncoder().encode(body).length > maxBody)) {
      return Promise.reject(tooLarge);
    }
    return fetch("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      body: body,
      headers: headers
    }).then(function (response) {
      var type = response.headers.get("Content-Type") || "";
      var read = type.indexOf("application/json") === 0 ? response.json() : response.arrayBuffer();
      return read.then(function (value) {
        if (response.ok) return value;
        throw value;
      });
    });
  }
  function registerCallback(fn) {
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function dispatch(ids, message) {
    for (var i = 0; i < ids.length; i++) {
      var fn = callbacks.get(ids[i]);
      if (!fn) continue;
      try {
        fn(message);
      } catch (error) {
        console.error(error);
      }
    }
  }
  Object.defineProperty(window, "__VONU_IPC__", {
    value: Object.freeze({
      invoke: invoke,
      registerCallback: registerCallback,
      unregisterCallback: unregisterCallback,
      dispatch: dispatch,
      documentId: documentId
    }),
    configurable: false,
    writable: false
  });
})();
)js";

} // namespace

// Each marker appears exactly once in the template, so each find hits. The key is inserted as it
// is, between the template's double quotes.
std::string bridge_script(std::string_view invoke_key) {
    std::string script(script_template);
    const std::string key_marker = "@KEY@";
    script.replace(script.find(key_marker), key_marker.size(), invoke_key);
    const std::string max_marker = "@MAX_BODY@";
    // The limit goes in as a decimal literal, the number the page compares body sizes against.
    script.replace(script.find(max_marker), max_marker.size(), std::to_string(max_ipc_body));
    return script;
}

} // namespace vonu::shell::detail
