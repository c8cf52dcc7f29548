/*
 * Scans HTML with a light tokenizer to find script elements and their contents, then picks out the
 * inline ones, those without a src attribute. script_elements moves from one "<" to the next and
 * skips comments, declarations, processing instructions and end tags. It reads each start tag's
 * name and attributes, and after a script or raw-text element it jumps to the matching end tag, so
 * markup-like text inside is not taken for tags. The returned script texts are views into the
 * caller's html and stay valid only while that buffer lives.
 */
#include <vonu/tools/embed_assets/inline_scripts.hpp>

#include <algorithm>
#include <array>

namespace vonu::tools::embed_assets {
namespace {

// Elements whose contents are passed over as plain text up to their end tag, as script's are, so a
// "<script" written inside a textarea or title is not counted.
constexpr std::array<std::string_view, 8> raw_text_elements{
    "iframe", "noembed", "noframes", "noscript", "style", "textarea", "title", "xmp",
};

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_ascii_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

// Lowers only text's characters, so prefix must already be lower case. The size check keeps substr
// from reaching past the end.
bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) noexcept {
    if (text.size() - at < prefix.size()) {
        return false;
    }
    return std::ranges::equal(text.substr(at, prefix.size()), prefix,
                              [](char a, char b) { return ascii_lower(a) == b; });
}

// Where the end tag "</name" (followed by a blank, "/", ">" or the end) starts, or the end of html.
std::size_t find_end_tag(std::string_view html, std::string_view name, std::size_t from) {
    // A name match alone is not enough: "</scripts" does not end a script, while "</SCRIPT >" and
    // "</script/" do.
    for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 1)) {
        if (!starts_with_ignoring_case(html, at + 2, name)) {
            continue;
        }
        const std::size_t after = at + 2 + name.size();
        if (after == html.size() || html[after] == '/' || html[after] == '>' || is_space(html[after])) {
            return at;
        }
    }
    // An element that is never closed runs to the end of the text.
    return html.size();
}

struct StartTag {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::size_t end; // just past the closing ">"
};

// Reads from the "<" at start; the tag name runs to a blank, "/" or ">". Blanks and slashes
// between attributes are skipped, an attribute name also stops at "=", and a value may be single-
// or double-quoted or run unquoted to a blank or ">". Names are lowered, values kept as written,
// and only the first of duplicate names is kept. "<Script SRC=a.js defer>" gives name "script"
// with src="a.js" and defer="".
StartTag read_start_tag(std::string_view html, std::size_t start) {
    StartTag tag;
    std::size_t i = start + 1;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>') {
        ++i;
    }
    tag.name = lower(html.substr(start + 1, i - start - 1));
    while (i < html.size()) {
        while (i < html.size() && (is_space(html[i]) || html[i] == '/')) {
            ++i;
        }
        if (i >= html.size() || html[i] == '>') {
            break;
        }
        const std::size_t name_start = i++; // a leading "=" belongs to the name
        while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') {
            ++i;
        }
        std::string name = lower(html.substr(name_start, i - name_start));
        while (i < html.size() && is_space(html[i])) {
            ++i;
        }
        std::string value;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i])) {
                ++i;
            }
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const std::size_t close = html.find(html[i], i + 1);
                const std::size_t value_end = close == std::string_view::npos ? html.size() : close;
                value = html.substr(i + 1, value_end - i - 1);
                // Steps past the closing quote. With no closing quote, value_end is html.size(),
                // so i lands one past the end and the loop stops.
                i = value_end + 1;
            } else {
                const std::size_t value_start = i;
                while (i < html.size() && !is_space(html[i]) && html[i] != '>') {
                    ++i;
                }
                value = html.substr(value_start, i - value_start);
            }
        }
        const bool seen = std::ranges::any_of(tag.attributes, [&](const auto& a) { return a.first == name; });
        if (!seen) {
            tag.attributes.emplace_back(std::move(name), std::move(value));
        }
    }
    // Clamped so that a tag with no ">" ends at the end of the text rather than beyond it.
    tag.end = std::min(i + 1, html.size());
    return tag;
}

} // namespace

bool ScriptElement::has_attribute(std::string_view name) const noexcept {
    return std::ranges::any_of(attributes, [&](const auto& a) { return a.first == name; });
}

std::vector<ScriptElement> script_elements(std::string_view html) {
    std::vector<ScriptElement> scripts;
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            break;
        }
        const char next = lt + 1 < html.size() ? html[lt + 1] : '\0';
        // Everything up to "-->" is skipped, tags included; an unclosed comment swallows the rest
        // of the text.
        if (html.substr(lt).starts_with("<!--")) {
            const std::size_t close = html.find("-->", lt + 4);
            i = close == std::string_view::npos ? html.size() : close + 3;
        } else if (next == '!' || next == '?' || next == '/') {
            const std::size_t close = html.find('>', lt + 2);
            i = close == std::string_view::npos ? html.size() : close + 1;
        } else if (is_ascii_alpha(next)) {
            StartTag tag = read_start_tag(html, lt);
            i = tag.end;
            // For a script or raw-text element, scanning resumes at its end tag, whose "</" the
            // end-tag branch then skips.
            const bool is_script = tag.name == "script";
            if (is_script || std::ranges::find(raw_text_elements, tag.name) != raw_text_elements.end()) {
                const std::size_t text_end = find_end_tag(html, tag.name, i);
                if (is_script) {
                    scripts.push_back({std::move(tag.attributes), html.substr(i, text_end - i)});
                }
                i = text_end;
            }
        } else {
            // A "<" not followed by a letter, as in "a < b", is ordinary text.
            i = lt + 1;
        }
    }
    return scripts;
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> texts;
    for (const ScriptElement& script : script_elements(html)) {
        // An attribute counts by its presence alone, so "<script src>" with an empty value is
        // still treated as external.
        if (!script.has_attribute("src")) {
            texts.push_back(script.text);
        }
    }
    return texts;
}

} // namespace vonu::tools::embed_assets
