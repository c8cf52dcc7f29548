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
//       Each redirect target must pass the same scope as the first URL, and a redirect from
//       https to anything else is refused; a refused target fails the request with
//       "url not allowed on the configured scope: " + target, and nothing is sent there.
//       301/302 turn POST into GET and 303 every method but HEAD (the body and its Content-*
//       headers are dropped); a redirect to another origin drops the Authorization header.
//     connectTimeout: milliseconds allowed for connecting; default: libcurl's.
//   Refused headers: those a browser's fetch keeps to itself (Host, Content-Length,
//   Transfer-Encoding, Connection, Cookie, Origin, Proxy-*, Sec-*, ...); the call is rejected.
//   Replies with the request id (a number). Nothing is sent yet.
// - `fetch_send` {rid: request id}: sends the request and waits for the head of the final answer.
//   Replies {status, statusText, url (the final URL, after redirects), headers: [[name, value],
//   ...], rid} where `rid` is the response id for the body. statusText is the reason phrase of
//   the status line, or the standard phrase for the status when the server sent none (HTTP/2).
// - `fetch_read_body` {rid: response id}: bytes. The next chunk of the body, never empty while
//   the body goes on; an empty reply marks the end, after which the response id is released.
// - `fetch_cancel` {rid: request id}: stops the transfer (before or after `fetch_send`) and
//   releases both ids. Replies null.
// - `fetch_cancel_body` {rid: response id}: stops reading the body and releases both ids.
// Ids belong to the window whose page made the request: they are released when that page
// navigates away or its window is destroyed, when a request is not sent within
// `HttpOptions::unsent_timeout`, or when a response's body is not read from within
// `HttpOptions::unread_timeout`. Unknown or released ids (and ids of another window) reject with
// "unknown request id N" / "unknown response id N". A call that was waiting on a transfer when
// it was released rejects with "request cancelled".
// Transfers run on one thread of the plugin's own over one connection pool; page calls never wait
// on the network, so a stalled server holds neither the async runtime nor the main thread.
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

#include <chrono>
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
    // How long a request may wait for `fetch_send`, and a response for the next
    // `fetch_read_body`, before the plugin drops it.
    std::chrono::milliseconds unsent_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds unread_timeout{std::chrono::seconds(60)};
};

std::unique_ptr<Plugin> make_http_plugin(HttpOptions options);

// How many requests an http plugin holds now (sent or not, body read or not), all of them or those
// of the page in `window`: for tests and diagnostics. 0 for any other plugin.
std::size_t open_http_requests(const Plugin& plugin, const std::string& window = {});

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
