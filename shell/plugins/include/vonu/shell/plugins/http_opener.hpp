// The "http" and "opener" plugins: their settings, their page commands and the scope decisions
// they make before acting on a URL the page names.
//
// ## http (all replies are JSON unless marked "bytes")
//
// - `fetch` {clientConfig: {method, url, headers?, data?, maxRedirections?, connectTimeout?}}
//     method: text, an HTTP token ("GET", "POST", ...).
//     url: absolute http or https URL text. Tested against the call's scope before anything is
//       sent; a refusal rejects with "url not allowed on the configured scope: " + url.
//     headers: [[name, value], ...]; names must be HTTP tokens, values must not hold CR, LF or NUL.
//     data: null or absent (no body), an array of byte values 0..255, or a text (sent as UTF-8).
//     maxRedirections: redirects to follow (0: none, the 3xx answer is returned); default 20.
//     connectTimeout: milliseconds allowed for connecting; default: libcurl's.
//   Replies with the request id (a number). Nothing is sent yet.
// - `fetch_send` {rid: request id}: sends the request and waits for the head of the final answer.
//   Replies {status, statusText, url (after redirects), headers: [[name, value], ...], rid} where
//   `rid` is the response id for the body. statusText is the reason phrase of the status line, or
//   the standard phrase for the status when the server sent none (HTTP/2).
// - `fetch_read_body` {rid: response id}: bytes. The next chunk of the body, never empty while
//   the body goes on; an empty reply marks the end, after which the response id is released.
// - `fetch_cancel` {rid: request id}: stops the transfer (before or after `fetch_send`) and
//   releases both ids. Replies null.
// - `fetch_cancel_body` {rid: response id}: stops reading the body and releases both ids.
// Unknown ids reject with "unknown request id N" / "unknown response id N". A call that was
// waiting on a transfer when it was cancelled rejects with "request cancelled".
// Transfers run on the async runtime in short steps, so a slow server never holds a worker long
// and never blocks the main thread.
//
// ## opener
//
// - `open_url` {url, with?}: tested against the opener's scope (see check_open_scope), then opened
//   with the desktop's default handler for it or, with `with`, by that application: a desktop
//   file id ("org.example.App" or "org.example.App.desktop") or a program found on PATH, which is
//   started directly with the URL as its only argument (never through a shell). Replies null.
// - `reveal_item_in_dir` {path} or {paths: [...]}: absolute paths of existing files; shows them in
//   the desktop's file manager (org.freedesktop.FileManager1.ShowItems on the session bus) or,
//   when none answers, opens their parent folders. Replies null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vonu/shell/access/authority.hpp"
#include "vonu/shell/app.hpp"

namespace vonu::shell::plugins {

// Settings for tests; the product runs with none.
struct HttpOptions {
    // A file of trusted certificate authorities used instead of the system's.
    std::optional<std::string> ca_file;
    // Fixed name resolutions, "host:port:address[,address]" (libcurl's resolve syntax).
    std::vector<std::string> resolve;
    // Connection redirects, "host:port:connect-host:connect-port" (libcurl's connect-to syntax):
    // the request keeps its host name for TLS and the Host header but connects elsewhere.
    std::vector<std::string> connect_to;
};

std::unique_ptr<Plugin> make_http_plugin(HttpOptions options);

// The decision of `fetch` for one URL text: the scopes of the call's grants (`scope_ids`, grant
// order) joined with the global scope of "http". Deny entries are tested first; an empty allow
// list refuses; otherwise one matching allow entry admits. A scope entry that is not {"url":
// pattern} or whose pattern does not compile fails with its own message.
Result<> check_fetch_scope(const access::AccessAuthority& authority, std::span<const std::uint64_t> scope_ids,
                           std::string_view url);

// The decision of `open_url`: the URL text as given, matched over its whole length against the
// glob patterns (fnmatch(3) without flags: case-sensitive, "*" also matches "/") of the call's
// scopes and the global scope of "opener". Deny first, then one allow match admits.
Result<> check_open_scope(const access::AccessAuthority& authority, std::span<const std::uint64_t> scope_ids,
                          std::string_view url, std::optional<std::string_view> with);

} // namespace vonu::shell::plugins
