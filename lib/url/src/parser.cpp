/*
 * Parses a URL string into a UrlRecord, either from scratch or, when a state override is given, as
 * an update to one component of an existing record. basic_parse first applies any repaired form of
 * the input and strips tabs and newlines, plus outer controls and spaces on a full parse. It then
 * drives a single character loop through a switch over State values, where each state either
 * consumes the current byte, jumps ahead over a run, or steps the index back so the next state
 * re-reads the same byte. The small helpers in the anonymous namespace supply the drive-letter,
 * dot-segment and path-shortening rules that the file and path states rely on.
 */
#include "url_internal.hpp"

#include <cstddef>

namespace vonu::url::detail {
namespace {

// End-of-input marker; it cannot clash with real input because bytes are read as unsigned char and
// so range from 0 to 255.
constexpr int eof = -1;

bool is_alpha(int c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}
// Only ASCII 'A'..'Z' are shifted by 32; digits, punctuation and bytes 0x80 and above are returned
// unchanged.
char to_lower(int c) noexcept {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// The unsigned cast keeps bytes 0x80 and above from reading as negative and being taken for
// controls; only 0x00 through 0x20 match.
bool is_c0_or_space(char c) noexcept {
    return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) noexcept {
    return c == '\t' || c == '\n' || c == '\r';
}

// Accepts both "C:" and "c|"; the normalised form below accepts only the colon form.
bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// Needs the drive letter to stand alone or be followed by a delimiter: "C:", "C:/x" and "c|#f"
// match, while "C:x" and "C" do not.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    if (s.size() == 2) {
        return true;
    }
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII-only, case-insensitive comparison, so "%2E" and "%2e" count as the same dot encoding.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_single_dot(std::string_view s) noexcept {
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) noexcept {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The first segment of a serialised non-opaque path.
std::string_view first_segment(std::string_view path) noexcept {
    // Skips the leading '/' and stops at the next one; for "/C:/x" the find gives 3, so the result
    // is substr(1, 2) == "C:", and for "/abc" the whole "abc" is returned.
    if (path.empty()) {
        return {};
    }
    const auto end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Drops the last segment by erasing from the final '/', so "/a/b" becomes "/a" and "/a/" becomes
// "/a".
void shorten_path(UrlRecord& url) {
    std::string& path = url.path;
    if (path.empty()) {
        return;
    }
    const auto last = path.rfind('/');
    // A file URL whose only segment is a normalised drive letter, such as "/C:", keeps it, so ".."
    // cannot climb above the drive.
    if (url.scheme == "file" && last == 0 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
        return;
    }
    path.erase(last);
}

// Removes leading and trailing C0 controls and spaces, and every tab and newline.
std::string_view trim_input(std::string_view input, bool trim_controls, std::string& storage) {
    if (trim_controls) {
        while (!input.empty() && is_c0_or_space(input.front())) {
            input.remove_prefix(1);
        }
        while (!input.empty() && is_c0_or_space(input.back())) {
            input.remove_suffix(1);
        }
    }
    // A first scan avoids copying when there is nothing to strip, which is the usual case.
    bool has_tab = false;
    for (char c : input) {
        if (is_tab_or_newline(c)) {
            has_tab = true;
            break;
        }
    }
    if (!has_tab) {
        return input;
    }
    storage.clear();
    storage.reserve(input.size());
    for (char c : input) {
        if (!is_tab_or_newline(c)) {
            storage.push_back(c);
        }
    }
    return storage;
}

} // namespace

// Returns false when the input cannot form a valid URL and true otherwise. With an override,
// several checks return true early and leave the record unchanged. url is written in place as
// parsing goes, so after a false return it may hold partial values.
bool basic_parse(std::string_view raw_input, const UrlRecord* base, UrlRecord& url, State state_override) {
    std::string storage;
    // repaired lives for the whole call because raw_input, and everything derived from it, may
    // point into it.
    std::optional<std::string> repaired = repair_utf8(raw_input);
    if (repaired) {
        raw_input = *repaired;
    }
    // Outer controls and spaces are trimmed only on a full parse; tabs and newlines are removed in
    // every case.
    const std::string_view in = trim_input(raw_input, state_override == State::none, storage);
    const bool has_override = state_override != State::none;
    // Seeded from the record's current scheme, which matters when an override starts mid-way and
    // no scheme state runs.
    bool special = url.special();

    State state = has_override ? state_override : State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Signed so the index can step back to -1 before the loop increments it.
    const auto size = static_cast<std::ptrdiff_t>(in.size());

    // The text after position p, or empty when p is the last index or beyond it.
    auto remaining = [&](std::ptrdiff_t p) {
        return p + 1 < size ? in.substr(static_cast<std::size_t>(p + 1)) : std::string_view{};
    };

    // The loop always advances p by one. A state that wants the current byte handled by its
    // successor decrements p first, and a state that consumes a run sets p to one before the run's
    // end.
    for (std::ptrdiff_t p = 0;; ++p) {
        // Once p reaches size, c is eof. eof is handed to each following state until one of them
        // stops stepping back.
        const int c = p < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : eof;
        switch (state) {
        case State::none:
            return false;
        case State::scheme_start:
            if (is_alpha(c)) {
                buffer.push_back(to_lower(c));
                state = State::scheme;
            } else if (!has_override) {
                state = State::no_scheme;
                // Backing up lets no_scheme see the same first byte, for example the '/' in
                // "/path".
                --p;
            } else {
                return false;
            }
            break;
        case State::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(to_lower(c));
            } else if (c == ':') {
                if (has_override) {
                    const bool url_special = special;
                    const bool buffer_special = is_special_scheme(buffer);
                    if (url_special != buffer_special) {
                        // With an override, a change between special and non-special schemes, such
                        // as "http" to "foo", is accepted but has no effect.
                        return true;
                    }
                    // A record that has credentials or a port cannot become "file", and a file
                    // record with an empty host cannot change scheme; both cases return true with
                    // no change.
                    if ((url.has_credentials() || url.port != -1) && buffer == "file") {
                        return true;
                    }
                    if (url.scheme == "file" && url.host_kind == HostKind::empty) {
                        return true;
                    }
                }
                url.scheme = buffer;
                special = is_special_scheme(url.scheme);
                if (has_override) {
                    // Switching to a scheme whose default port matches the stored one drops the
                    // port; for example, port 443 is cleared when the scheme is set to "https".
                    if (url.port == default_port(url.scheme)) {
                        url.port = -1;
                    }
                    return true;
                }
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (special && base != nullptr && base->scheme == url.scheme) {
                    state = State::special_relative_or_authority;
                } else if (special) {
                    state = State::special_authority_slashes;
                } else if (remaining(p).starts_with('/')) {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    // Anything else, such as "mailto:a@b", gets an opaque path that is built byte
                    // by byte.
                    url.path.clear();
                    url.opaque_path = true;
                    state = State::opaque_path;
                }
            } else if (!has_override) {
                buffer.clear();
                state = State::no_scheme;
                // Not a scheme after all, so parsing restarts from index 0 once the loop
                // increments p, with the buffer emptied.
                p = -1;
            } else {
                return false;
            }
            break;
        case State::no_scheme:
            // A relative reference needs a base, and an opaque-path base can only take a
            // fragment-only reference.
            if (base == nullptr || (base->opaque_path && c != '#')) {
                return false;
            } else if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                special = is_special_scheme(url.scheme);
                url.path = base->path;
                url.opaque_path = true;
                url.query = base->query;
                url.has_query = base->has_query;
                url.fragment.clear();
                url.has_fragment = true;
                state = State::fragment;
            } else if (base->scheme != "file") {
                state = State::relative;
                --p;
            } else {
                state = State::file;
                --p;
            }
            break;
        case State::special_relative_or_authority:
            // "//" after a scheme that matches the base's scheme starts a new authority; anything
            // else is resolved relative to the base.
            if (c == '/' && remaining(p).starts_with('/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;
        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;
        case State::relative:
            url.scheme = base->scheme;
            special = is_special_scheme(url.scheme);
            if (c == '/' || (special && c == '\\')) {
                state = State::relative_slash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.host_kind = base->host_kind;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                url.has_query = base->has_query;
                if (c == '?') {
                    url.query.clear();
                    url.has_query = true;
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.clear();
                    url.has_fragment = true;
                    state = State::fragment;
                } else if (c != eof) {
                    url.query.clear();
                    url.has_query = false;
                    shorten_path(url);
                    state = State::path;
                    --p;
                }
            }
            break;
        case State::relative_slash:
            // Special schemes treat a backslash like a slash. A single slash keeps the base's
            // authority and replaces the path.
            if (special && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.host_kind = base->host_kind;
                url.port = base->port;
                state = State::path;
                --p;
            }
            break;
        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            if (c == '/' && remaining(p).starts_with('/')) {
                ++p;
            } else {
                --p;
            }
            break;
        case State::special_authority_ignore_slashes:
            // Any run of slashes and backslashes before the authority is skipped.
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;
        case State::authority:
            // On each '@', the buffered text so far is userinfo. If an earlier '@' was seen, "%40"
            // is put in front of the new run to stand for that earlier '@', and the run is
            // appended to the userinfo already stored.
            if (c == '@') {
                if (at_sign_seen) {
                    buffer.insert(0, "%40");
                }
                at_sign_seen = true;
                for (char b : buffer) {
                    // Only the first ':' ever seen splits username from password.
                    // password_token_seen persists across '@' runs, so later colons are encoded
                    // into the password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode_append(password_token_seen ? url.password : url.username,
                                          static_cast<unsigned char>(b), EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty()) {
                    return false;
                }
                // Rewinds to just before the buffered text, so the host state re-reads it. For
                // example, at p = 10 with a four-byte buffer, p becomes 5 and the next iteration
                // reads index 6.
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                // Collects the whole run up to the next '@' or delimiter in one step; setting p to
                // q - 1 makes the next iteration read that delimiter.
                std::ptrdiff_t q = p + 1;
                while (q < size) {
                    const char d = in[static_cast<std::size_t>(q)];
                    if (d == '@' || d == '/' || d == '?' || d == '#' || (special && d == '\\')) {
                        break;
                    }
                    ++q;
                }
                buffer.append(in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)));
                p = q - 1;
            }
            break;
        case State::host:
        case State::hostname:
            // For file records, a host override is handled by file_host instead.
            if (has_override && url.scheme == "file") {
                --p;
                state = State::file_host;
            } else if (c == ':' && !inside_brackets) {
                if (buffer.empty()) {
                    return false;
                }
                // An override of the hostname alone may not carry a port.
                if (state_override == State::hostname) {
                    return false;
                }
                std::string host;
                HostKind kind = HostKind::none;
                if (!parse_host(buffer, !special, host, kind)) {
                    return false;
                }
                url.host = std::move(host);
                url.host_kind = kind;
                buffer.clear();
                state = State::port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --p;
                // Special schemes require a non-empty host, and an override cannot empty the host
                // while credentials or a port remain.
                if (special && buffer.empty()) {
                    return false;
                }
                if (has_override && buffer.empty() && (url.has_credentials() || url.port != -1)) {
                    return false;
                }
                std::string host;
                HostKind kind = HostKind::none;
                if (buffer.empty()) {
                    kind = HostKind::empty;
                } else if (!parse_host(buffer, !special, host, kind)) {
                    return false;
                }
                url.host = std::move(host);
                url.host_kind = kind;
                buffer.clear();
                state = State::path_start;
                // A host override ends as soon as the host is stored.
                if (has_override) {
                    return true;
                }
            } else {
                if (c == '[') {
                    inside_brackets = true;
                } else if (c == ']') {
                    inside_brackets = false;
                }
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::port:
            if (is_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\') ||
                       has_override) {
                if (!buffer.empty()) {
                    long value = 0;
                    for (char d : buffer) {
                        value = value * 10 + (d - '0');
                        // Checking after every digit keeps value from overflowing: "65535" passes,
                        // "65536" fails on its last digit, and leading zeros as in "0080" give 80.
                        if (value > 65535) {
                            return false;
                        }
                    }
                    url.port = value == default_port(url.scheme) ? -1 : static_cast<std::int32_t>(value);
                    buffer.clear();
                    if (has_override) {
                        return true;
                    }
                }
                // An override that yields no digits fails.
                if (has_override) {
                    return false;
                }
                state = State::path_start;
                --p;
            } else {
                return false;
            }
            break;
        case State::file:
            url.scheme = "file";
            special = is_special_scheme(url.scheme);
            // File URLs start with an empty host and take the base's host only when resolved
            // relative to a file base.
            url.host.clear();
            url.host_kind = HostKind::empty;
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base != nullptr && base->scheme == "file") {
                url.host = base->host;
                url.host_kind = base->host_kind;
                url.path = base->path;
                url.query = base->query;
                url.has_query = base->has_query;
                if (c == '?') {
                    url.query.clear();
                    url.has_query = true;
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.clear();
                    url.has_fragment = true;
                    state = State::fragment;
                } else if (c != eof) {
                    url.query.clear();
                    url.has_query = false;
                    // A relative reference starting with a drive letter, such as "C:/x", replaces
                    // the base path entirely instead of shortening it.
                    if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p)))) {
                        shorten_path(url);
                    } else {
                        url.path.clear();
                    }
                    state = State::path;
                    --p;
                }
            } else {
                state = State::path;
                --p;
            }
            break;
        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    url.host_kind = base->host_kind;
                    const std::string_view rest =
                        p < size ? in.substr(static_cast<std::size_t>(p)) : std::string_view{};
                    const std::string_view first = first_segment(base->path);
                    if (!starts_with_windows_drive_letter(rest) && !base->path.empty() &&
                        is_normalized_windows_drive_letter(first)) {
                        url.path.push_back('/');
                        url.path.append(first);
                    }
                }
                state = State::path;
                --p;
            }
            break;
        case State::file_host:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (!has_override && is_windows_drive_letter(buffer)) {
                    state = State::path;
                } else if (buffer.empty()) {
                    url.host.clear();
                    url.host_kind = HostKind::empty;
                    if (has_override) {
                        return true;
                    }
                    state = State::path_start;
                } else {
                    std::string host;
                    HostKind kind = HostKind::none;
                    if (!parse_host(buffer, !special, host, kind)) {
                        return false;
                    }
                    // A host of "localhost" is stored as an empty host.
                    if (host == "localhost") {
                        host.clear();
                        kind = HostKind::empty;
                    }
                    url.host = std::move(host);
                    url.host_kind = kind;
                    if (has_override) {
                        return true;
                    }
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;
        case State::path_start:
            // For special schemes, one leading slash or backslash is consumed; otherwise the byte
            // is re-read as part of the first segment.
            if (special) {
                state = State::path;
                if (c != '/' && c != '\\') {
                    --p;
                }
            } else if (!has_override && c == '?') {
                url.query.clear();
                url.has_query = true;
                state = State::query;
            } else if (!has_override && c == '#') {
                url.fragment.clear();
                url.has_fragment = true;
                state = State::fragment;
            } else if (c != eof) {
                state = State::path;
                if (c != '/') {
                    --p;
                }
            } else if (has_override && !url.has_host()) {
                url.path.push_back('/');
            }
            break;
        case State::path: {
            const bool slash = c == '/' || (special && c == '\\');
            // At a segment end, buffer holds the whole percent-encoded segment and is resolved
            // against url.path.
            if (c == eof || slash || (!has_override && (c == '?' || c == '#'))) {
                // For path "/a/b" with buffer ".." at the end, shortening gives "/a" and the extra
                // '/' gives "/a/", so a trailing ".." leaves a trailing empty segment.
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash) {
                        url.path.push_back('/');
                    }
                } else if (is_single_dot(buffer) && !slash) {
                    url.path.push_back('/');
                } else if (!is_single_dot(buffer)) {
                    // A first segment like "C|" in a file URL is normalised to "C:".
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    url.path.push_back('/');
                    url.path.append(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query.clear();
                    url.has_query = true;
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.clear();
                    url.has_fragment = true;
                    state = State::fragment;
                }
            } else {
                // The whole run up to the next delimiter at once.
                std::ptrdiff_t q = p + 1;
                while (q < size) {
                    const char d = in[static_cast<std::size_t>(q)];
                    if (d == '/' || (special && d == '\\') || (!has_override && (d == '?' || d == '#'))) {
                        break;
                    }
                    ++q;
                }
                percent_encode_append(buffer,
                                      in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                                      EncodeSet::path);
                p = q - 1;
            }
            break;
        }
        case State::opaque_path:
            // Each byte is encoded with the c0 set only; slashes and dots have no special meaning
            // in an opaque path.
            if (c == '?') {
                url.query.clear();
                url.has_query = true;
                state = State::query;
            } else if (c == '#') {
                url.fragment.clear();
                url.has_fragment = true;
                state = State::fragment;
            } else if (c != eof) {
                percent_encode_append(url.path, static_cast<unsigned char>(c), EncodeSet::c0);
            }
            break;
        case State::query:
            if ((!has_override && c == '#') || c == eof) {
                if (c == '#') {
                    url.fragment.clear();
                    url.has_fragment = true;
                    state = State::fragment;
                }
            } else {
                // Without an override, the query runs to the next '#'. With one, '#' is part of
                // the query and the run goes to the end.
                auto q = has_override ? std::string_view::npos : in.find('#', static_cast<std::size_t>(p));
                if (q == std::string_view::npos) {
                    q = in.size();
                }
                percent_encode_append(url.query,
                                      in.substr(static_cast<std::size_t>(p), q - static_cast<std::size_t>(p)),
                                      special ? EncodeSet::special_query : EncodeSet::query);
                p = static_cast<std::ptrdiff_t>(q) - 1;
            }
            break;
        case State::fragment:
            // The fragment takes the rest of the input in one step, and p = size - 1 makes the
            // next iteration read eof.
            if (c != eof) {
                percent_encode_append(url.fragment, in.substr(static_cast<std::size_t>(p)),
                                      EncodeSet::fragment);
                p = size - 1;
            }
            break;
        }
        // Stops once eof has been handled without any state stepping back.
        if (p >= size) {
            break;
        }
    }
    // Reaching the end of the input without a failing state counts as success.
    return true;
}

} // namespace vonu::url::detail
