// Shell-style wildcard patterns over labels ("main", "popout-*").
//
// A pattern covers the whole text, case-sensitively; `*` stands for any run of characters, the
// empty run included; every other character stands for itself. The pattern is cut at its stars
// once, when it is parsed, so a match costs a few comparisons and no allocation.
//
// Threading: immutable after parse; matches() may run on any number of threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vonu/shell/access/error.hpp"

namespace vonu::shell::access {

class LabelPattern {
public:
    // Fails on the empty text: no window or web view has an empty label, so an empty pattern can
    // only be a slip in the access profile.
    static std::expected<LabelPattern, Error> parse(std::string text);

    const std::string& text() const noexcept { return m_text; }
    bool matches(std::string_view label) const noexcept;

    // Two patterns are equal when their texts are; the parsed form follows from the text.
    friend bool operator==(const LabelPattern& a, const LabelPattern& b) { return a.m_text == b.m_text; }

private:
    LabelPattern() = default;

    std::string m_text;
    // The literal runs between the stars; one run when the pattern has no star.
    std::vector<std::string> m_runs;
    bool m_has_star = false;
};

} // namespace vonu::shell::access
