// Loading the web-platform-tests URL data files.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vonu::url::test {

// The files are JSON written for JavaScript, whose strings may hold lone UTF-16 surrogates; a
// URL parser sees those as U+FFFD, so they are rewritten before the JSON parser (which refuses
// them) reads the text.
inline nlohmann::json load_wpt(const std::string& name) {
    std::ifstream file(std::string(VONU_WPT_DIR) + "/" + name, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + name);
    }
    std::stringstream text;
    text << file.rdbuf();
    static const std::regex pair(R"(\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2})");
    static const std::regex lone(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
    // Keep valid pairs by moving them out of the way, replace what is left, then put them back.
    std::string s = std::regex_replace(text.str(), pair, "\x01$&\x01");
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '\x01') {
            const auto end = s.find('\x01', i + 1);
            out.append(s, i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        const auto next = s.find('\x01', i);
        const std::string chunk = s.substr(i, next == std::string::npos ? std::string::npos : next - i);
        out.append(std::regex_replace(chunk, lone, "\\uFFFD"));
        i = next == std::string::npos ? s.size() : next;
    }
    return nlohmann::json::parse(out);
}

} // namespace vonu::url::test
