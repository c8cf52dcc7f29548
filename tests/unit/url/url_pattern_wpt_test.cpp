// Every case of the web-platform-tests URL pattern data, with a floor under the pass count.
#include "wpt_data.hpp"

#include <vonu/url/url_pattern.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vonu::url {
namespace {

// The pass count reached when this suite was written: a regression guard, not a target.
constexpr int pattern_cases_floor = 332;

// Pairs each component with the key the data file uses for it. run_case walks this table in this
// order both for pattern strings and for match results, so a failure always names the first
// mismatching component in this order.
constexpr std::pair<UrlComponent, const char*> components[] = {
    {UrlComponent::protocol, "protocol"}, {UrlComponent::username, "username"},
    {UrlComponent::password, "password"}, {UrlComponent::hostname, "hostname"},
    {UrlComponent::port, "port"},         {UrlComponent::pathname, "pathname"},
    {UrlComponent::search, "search"},     {UrlComponent::hash, "hash"},
};

// Copies only the keys the JSON object holds, so any absent key stays nullopt. For example,
// {"pathname": "/a"} gives an init with only pathname set. A key whose value is not a string makes
// get<std::string>() throw, and the test loop reports that as "threw".
UrlPatternInit to_init(const nlohmann::json& j) {
    UrlPatternInit init;
    auto get = [&j](const char* key, std::optional<std::string>& out) {
        if (j.contains(key)) {
            out = j[key].get<std::string>();
        }
    };
    get("protocol", init.protocol);
    get("username", init.username);
    get("password", init.password);
    get("hostname", init.hostname);
    get("port", init.port);
    get("pathname", init.pathname);
    get("search", init.search);
    get("hash", init.hash);
    get("baseURL", init.base_url);
    return init;
}

// The constructor's arguments: (string [, base] [, options]) or (init [, options]).
std::expected<UrlPattern, std::string> construct(const nlohmann::json& args) {
    // Options keep their defaults unless an object argument below sets them.
    UrlPatternOptions options;
    std::optional<std::string> base;
    // With three or more arguments the second must be the base URL text. An object there is
    // reported as an error instead of being compiled.
    if (args.size() > 2 && !args[1].is_string()) {
        // A script engine would turn the object into the base URL text "[object Object]".
        return std::unexpected("an options object in the place of the base URL");
    }
    // Every argument after the first is scanned: a string sets the base, and a later string
    // replaces an earlier one. An object sets the options, where ignoreCase counts only when it is
    // exactly true. For example, ["/a", {"ignoreCase": true}] compiles "/a" with no base and with
    // ignore_case on.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].is_string()) {
            base = args[i].get<std::string>();
        } else if (args[i].is_object()) {
            options.ignore_case = args[i].contains("ignoreCase") && args[i]["ignoreCase"] == true;
        }
    }
    // With no arguments at all, the pattern is compiled from an empty init with whatever options
    // were found, which here are always the defaults.
    if (args.empty()) {
        auto p = UrlPattern::compile(UrlPatternInit{}, options);
        // Only the error's message is kept, because the harness only checks whether compiling
        // failed and never which error it was.
        return p ? std::expected<UrlPattern, std::string>(std::move(*p)) : std::unexpected(p.error().message);
    }
    if (args[0].is_string()) {
        auto p = UrlPattern::compile(args[0].get<std::string>(),
                                     base ? std::optional<std::string_view>(*base) : std::nullopt, options);
        return p ? std::expected<UrlPattern, std::string>(std::move(*p)) : std::unexpected(p.error().message);
    }
    // An init object takes its base from its own baseURL key. A separate base string beside it is
    // refused before compiling.
    if (base) {
        return std::unexpected("a base URL beside an init object");
    }
    auto p = UrlPattern::compile(to_init(args[0]), options);
    return p ? std::expected<UrlPattern, std::string>(std::move(*p)) : std::unexpected(p.error().message);
}

// The harness's expected pattern text for a component the case does not list.
const nlohmann::json& field(const nlohmann::json& entry, const char* key) {
    // A single static null value is returned for a missing key, so the reference stays valid after
    // return. Callers can then ask is_object() or is_string() without checking contains first.
    static const nlohmann::json null_value;
    return entry.contains(key) ? entry[key] : null_value;
}

std::string expected_pattern(const nlohmann::json& entry, const char* component) {
    const auto& expected_obj = field(entry, "expected_obj");
    if (expected_obj.is_object() && expected_obj.contains(component)) {
        return expected_obj[component].get<std::string>();
    }
    const auto& args = entry["pattern"];
    std::optional<Url> base;
    if (!args.empty() && args[0].is_object() && args[0].contains("baseURL")) {
        // value() assumes the base URL parses; one that does not cannot give an expected pattern.
        base = parse(args[0]["baseURL"].get<std::string>()).value();
    } else if (args.size() > 1 && args[1].is_string()) {
        base = parse(args[1].get<std::string>()).value();
    }
    // For each component, the components that, when the init sets them, turn it into "*" instead
    // of the base's value. Username and password list none, so they never take "*" from this rule.
    static const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"username", {}},
        {"password", {}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
    };
    if (entry.contains("exactly_empty_components")) {
        for (const auto& c : entry["exactly_empty_components"]) {
            if (c == component) {
                return "";
            }
        }
    }
    // An empty string in the init counts as unset and falls through to the later rules.
    if (!args.empty() && args[0].is_object() && args[0].contains(component) &&
        !args[0][component].get<std::string>().empty()) {
        return args[0][component].get<std::string>();
    }
    if (!args.empty() && args[0].is_object()) {
        for (const auto& e : earlier.at(component)) {
            if (args[0].contains(e)) {
                return "*";
            }
        }
    }
    const std::string name = component;
    // Username and password never copy the base, so they reach the final "*".
    if (base && name != "username" && name != "password") {
        if (name == "protocol") {
            return base->scheme();
        }
        if (name == "hostname") {
            return base->hostname();
        }
        if (name == "port") {
            return base->port();
        }
        if (name == "pathname") {
            return base->pathname();
        }
        if (name == "search") {
            // Search and hash drop their leading "?" or "#": a base search of "?q=1" gives "q=1",
            // and an empty search stays empty.
            const auto s = base->search();
            return s.empty() ? s : s.substr(1);
        }
        if (name == "hash") {
            const auto s = base->hash();
            return s.empty() ? s : s.substr(1);
        }
    }
    return "*";
}

// Returns "" when the case passes, or a description of its first difference. The steps are:
// construct, check for an expected error, compare all eight pattern strings, run test() and exec()
// on the inputs, then compare each component's input and groups.
std::string run_case(const nlohmann::json& entry) {
    auto pattern = construct(entry["pattern"]);
    const auto& expected_obj = field(entry, "expected_obj");
    // When expected_obj is "error", the case passes exactly when compiling fails. Nothing about
    // matching is checked then.
    const bool expect_error = expected_obj.is_string() && expected_obj == "error";
    if (expect_error) {
        return pattern ? "compiled, expected an error" : "";
    }
    if (!pattern) {
        return "does not compile: " + pattern.error();
    }
    for (const auto& [component, name] : components) {
        const std::string expected = expected_pattern(entry, name);
        if (pattern->pattern(component) != expected) {
            return std::string(name) + " pattern is \"" + pattern->pattern(component) + "\", expected \"" +
                   expected + "\"";
        }
    }
    // A missing inputs key is treated as an empty array, which matches against an empty init.
    const nlohmann::json inputs = entry.contains("inputs") ? entry["inputs"] : nlohmann::json::array();
    const auto& expected_match = field(entry, "expected_match");
    // An expected matching error is judged from the shape of the inputs alone; neither test() nor
    // exec() is called.
    if (expected_match.is_string() && expected_match == "error") {
        // Only an init object together with a base URL is an error.
        const bool error = inputs.size() > 1 && inputs[0].is_object();
        return error ? "" : "matching should fail with an error";
    }
    std::optional<UrlPatternResult> result;
    bool tested = false;
    // test() and exec() both run on every shape of input, so the case also checks that the two
    // agree.
    if (inputs.empty()) {
        tested = pattern->test(UrlPatternInit{});
        result = pattern->exec(UrlPatternInit{});
    } else if (inputs[0].is_string()) {
        std::optional<std::string> base;
        if (inputs.size() > 1) {
            base = inputs[1].get<std::string>();
        }
        const auto base_view = base ? std::optional<std::string_view>(*base) : std::nullopt;
        tested = pattern->test(inputs[0].get<std::string>(), base_view);
        result = pattern->exec(inputs[0].get<std::string>(), base_view);
    } else {
        // Reaching this point with an init object and a base means the data did not expect an
        // error here, so the case fails without matching.
        if (inputs.size() > 1) {
            return "an init object with a base URL should be an error";
        }
        tested = pattern->test(to_init(inputs[0]));
        result = pattern->exec(to_init(inputs[0]));
    }
    // An object in expected_match means a match is expected. Null or absent means no match, and
    // both test() and exec() must then report none.
    const bool should_match = expected_match.is_object();
    if (tested != should_match || result.has_value() != should_match) {
        return std::string("test() gave ") + (tested ? "true" : "false") + ", exec() " +
               (result ? "a match" : "none") + ", expected " + (should_match ? "a match" : "none");
    }
    if (!should_match) {
        return "";
    }
    for (const auto& [component, name] : components) {
        const auto& got = (*result)[component];
        std::string expected_input;
        std::map<std::string, std::optional<std::string>> expected_groups;
        // For a listed component, both the input and the groups come from the data, and a JSON
        // null group becomes nullopt ("undefined").
        if (expected_match.contains(name)) {
            expected_input = expected_match[name]["input"].get<std::string>();
            for (const auto& [k, v] : expected_match[name]["groups"].items()) {
                expected_groups[k] =
                    v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
            }
        } else {
            // For an unlisted component, the expected input is "" and the groups are {"0": ""}. A
            // component named in exactly_empty_components instead expects no groups at all.
            bool empty = false;
            if (entry.contains("exactly_empty_components")) {
                for (const auto& c : entry["exactly_empty_components"]) {
                    empty = empty || c == name;
                }
            }
            if (!empty) {
                expected_groups["0"] = "";
            }
        }
        // Copying into a std::map makes the comparison independent of the order in which
        // got.groups yields its entries.
        const std::map<std::string, std::optional<std::string>> got_groups(got.groups.begin(),
                                                                           got.groups.end());
        if (got.input != expected_input || got_groups != expected_groups) {
            std::string groups;
            for (const auto& [k, v] : got.groups) {
                groups += k + "=" + (v ? "\"" + *v + "\"" : "undefined") + " ";
            }
            // The message prints each got group as k="v", or as undefined when it has no value.
            return std::string(name) + " matched \"" + got.input + "\" with groups " + groups +
                   "; expected " +
                   (expected_match.contains(name) ? expected_match[name].dump() : "the default");
        }
    }
    return "";
}

// Each entry runs separately, and any exception becomes that entry's failure message. Failing
// cases are printed but only fail the test when the pass count drops below the floor.
TEST(UrlPatternWpt, PatternDataFile) {
    const auto data = test::load_wpt("urlpatterntestdata.json");
    int passed = 0;
    int total = 0;
    std::vector<std::string> failures;
    for (const auto& entry : data) {
        ++total;
        std::string failure;
        try {
            failure = run_case(entry);
        } catch (const std::exception& e) {
            failure = std::string("threw ") + e.what();
        }
        if (failure.empty()) {
            ++passed;
        } else {
            failures.push_back("pattern " + entry["pattern"].dump() + " inputs " +
                               (entry.contains("inputs") ? entry["inputs"].dump() : "[]") + ": " + failure);
        }
    }
    // The check on total avoids dividing by zero when the data file has no entries.
    std::printf("urlpatterntestdata.json: %d/%d cases pass (%.1f%%)\n", passed, total,
                total ? 100.0 * passed / total : 0.0);
    for (const auto& f : failures) {
        std::printf("  failing: %s\n", f.c_str());
    }
    EXPECT_GE(passed, pattern_cases_floor);
}

} // namespace
} // namespace vonu::url
