#include "vonu/shell/access/label_pattern.hpp"

namespace vonu::shell::access {

std::expected<LabelPattern, Error> LabelPattern::parse(std::string text) {
    if (text.empty()) {
        return std::unexpected(Error{"empty label pattern"});
    }
    LabelPattern pattern;
    std::string_view rest = text;
    for (auto star = rest.find('*'); star != std::string_view::npos; star = rest.find('*')) {
        pattern.m_runs.emplace_back(rest.substr(0, star));
        rest.remove_prefix(star + 1);
        pattern.m_has_star = true;
    }
    pattern.m_runs.emplace_back(rest);
    pattern.m_text = std::move(text);
    return pattern;
}

bool LabelPattern::matches(std::string_view label) const noexcept {
    if (!m_has_star) {
        return label == m_runs.front();
    }
    // With stars only, taking each middle run at its leftmost place leaves the most room for the
    // runs after it, so one left-to-right pass decides the match.
    const std::string& head = m_runs.front();
    const std::string& tail = m_runs.back();
    if (label.size() < head.size() + tail.size() || !label.starts_with(head) || !label.ends_with(tail)) {
        return false;
    }
    std::string_view middle = label.substr(head.size(), label.size() - head.size() - tail.size());
    for (std::size_t i = 1; i + 1 < m_runs.size(); ++i) {
        const auto at = middle.find(m_runs[i]);
        if (at == std::string_view::npos) {
            return false;
        }
        middle.remove_prefix(at + m_runs[i].size());
    }
    return true;
}

} // namespace vonu::shell::access
