#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonu::tools::embed_assets {

// A script element of an HTML document: its attributes (names in lower case, the first of
// duplicates kept, as in HTML) and its text exactly as written between the tags.
struct ScriptElement {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string_view text;

    [[nodiscard]] bool has_attribute(std::string_view name) const noexcept;
};

// Every script element of the document in document order. A small tag scanner that follows the
// HTML tokenizer where it matters for finding scripts: comments and other markup declarations are
// skipped, the text of raw-text elements (style, title, textarea, ...) is not searched for tags, and
// a script's text runs to the first "</script" followed by a blank, "/" or ">". The views refer to
// `html`.
[[nodiscard]] std::vector<ScriptElement> script_elements(std::string_view html);

// The texts of the script elements without a src attribute: the inline scripts that a content
// security policy must list by hash.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

} // namespace vonu::tools::embed_assets
