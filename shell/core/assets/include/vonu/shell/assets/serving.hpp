#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vonu/shell/assets/embedded_asset_table.hpp>

namespace vonu::shell::assets {

// The "Content-Security-Policy" header of a response that serves `served_key` (the key actually
// served, after the fallbacks of resolve_request_path): `policy_text` with its "script-src"
// directive extended by the script hashes of `table.script_hashes`, in list order, then those of
// the page's own `page_hashes`; its "style-src" directive likewise by the style hashes. Each hash
// is appended after a single blank; nothing else of the text changes. A directive the policy does
// not have is not added (only the first of repeated directives counts, as in the web view).
// Nothing when the served key does not end in ".html": only pages carry the policy.
[[nodiscard]] std::optional<std::string>
policy_for(std::string_view policy_text, const EmbeddedAssetTable& table, std::string_view served_key);

// The media type of a file by the extension of its key (case-insensitive): html, js, css, svg, png,
// ico, json, woff2, map, txt; "application/octet-stream" for any other. Text types carry no charset
// parameter: the page declares UTF-8 and scripts and style sheets inherit it.
[[nodiscard]] std::string_view content_type_for(std::string_view key) noexcept;

} // namespace vonu::shell::assets
