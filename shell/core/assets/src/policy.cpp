/*
 * Builds the Content-Security-Policy text of a served page by splicing hash sources into its
 * script-src and style-src directives. hash_sources gathers one kind of hash from the shared list
 * and from the page's own list. policy_for walks the directives once to find where the sources of
 * each of the two directives end, then copies the text with both insertions made in position
 * order.
 */
#include <vonu/shell/assets/serving.hpp>

#include <algorithm>
#include <array>
#include <cstddef>

namespace vonu::shell::assets {
namespace {

bool is_ascii_whitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The sources to add to one directive: " <hash>" for each hash of this kind, the hashes for every
// page first, then the served page's own.
std::string hash_sources(HashKind kind, std::span<const PolicyHash> shared,
                         std::span<const PolicyHash> page) {
    std::string sources;
    // Shared list first, then the page's, each in its own order; hashes of the other kind are
    // skipped.
    for (const auto list : {shared, page}) {
        for (const PolicyHash& hash : list) {
            if (hash.kind == kind) {
                sources += ' ';
                sources += hash.source;
            }
        }
    }
    return sources;
}

struct Insertion {
    std::size_t at;
    std::string text;
};

} // namespace

std::optional<std::string> policy_for(std::string_view policy_text, const EmbeddedAssetTable& table,
                                      std::string_view served_key) {
    if (!served_key.ends_with(".html")) {
        return std::nullopt;
    }
    const std::span<const PolicyHash> page = table.hashes_for_page(served_key);
    // at stays npos until the directive is found, and a directive that never appears gets no
    // insertion.
    std::array<Insertion, 2> insertions{
        Insertion{std::string_view::npos, hash_sources(HashKind::script, table.script_hashes, page)},
        Insertion{std::string_view::npos, hash_sources(HashKind::style, table.script_hashes, page)},
    };
    constexpr std::array<std::string_view, 2> directive_names{"script-src", "style-src"};

    // Directives are separated by ";"; a directive's name runs to the first blank. The hashes go
    // right after its last source, so the rest of the configured text stays as written.
    std::size_t begin = 0;
    // The <= lets a final empty directive after a trailing ";" be visited; begin then passes the
    // end and the loop stops.
    while (begin <= policy_text.size()) {
        std::size_t end = policy_text.find(';', begin);
        if (end == std::string_view::npos) {
            end = policy_text.size();
        }
        std::size_t name_begin = begin;
        while (name_begin < end && is_ascii_whitespace(policy_text[name_begin])) {
            ++name_begin;
        }
        std::size_t name_end = name_begin;
        while (name_end < end && !is_ascii_whitespace(policy_text[name_end])) {
            ++name_end;
        }
        // Trailing blanks are stepped back over so the hashes land right after the last source: in
        // "script-src 'self' ;" they go after 'self', before the blank. A directive that holds
        // only its name gets them after the name.
        std::size_t last = end;
        while (last > name_end && is_ascii_whitespace(policy_text[last - 1])) {
            --last;
        }
        const std::string_view name = policy_text.substr(name_begin, name_end - name_begin);
        for (std::size_t i = 0; i < directive_names.size(); ++i) {
            // Only the first directive of each name is recorded, and names match
            // case-insensitively, so "Script-Src" counts.
            if (insertions[i].at == std::string_view::npos &&
                equals_ignoring_ascii_case(name, directive_names[i])) {
                insertions[i].at = last;
            }
        }
        begin = end + 1;
    }

    // Sorting by position lets one left-to-right copy make both insertions; unfound ones (npos)
    // sort last and are skipped.
    std::ranges::sort(insertions, {}, &Insertion::at);
    std::string policy;
    policy.reserve(policy_text.size() + insertions[0].text.size() + insertions[1].text.size());
    std::size_t copied = 0;
    for (const Insertion& insertion : insertions) {
        if (insertion.at == std::string_view::npos) {
            continue;
        }
        policy.append(policy_text.substr(copied, insertion.at - copied));
        policy.append(insertion.text);
        copied = insertion.at;
    }
    // With neither directive found this copies the whole text, so the page still gets the policy
    // as written; empty input gives an empty policy.
    policy.append(policy_text.substr(copied));
    return policy;
}

} // namespace vonu::shell::assets
