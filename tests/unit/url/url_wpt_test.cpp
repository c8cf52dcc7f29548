// Every case of the web-platform-tests URL parsing data, with a floor under the pass count.
#include "wpt_data.hpp"

#include <vonu/url/url.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vonu::url {
namespace {

// The pass counts reached when this suite was written: a regression guard, not a target.
constexpr int url_cases_floor = 601;
constexpr int setter_cases_floor = 185;
constexpr int idna_cases_floor = 1956;

// Shared tally for the three data-file tests. Each case is recorded exactly once, and print
// reports the pass rate followed by every failure message.
struct Outcome {
    int passed = 0;
    int total = 0;
    std::vector<std::string> failures;

    // The message is built by every caller but kept only for a failing case.
    void record(bool ok, const std::string& what) {
        ++total;
        if (ok) {
            ++passed;
        } else {
            failures.push_back(what);
        }
    }
    // An empty tally prints 0.0 rather than dividing by zero.
    void print(const char* file) const {
        std::printf("%s: %d/%d cases pass (%.1f%%)\n", file, passed, total,
                    total ? 100.0 * passed / total : 0.0);
        for (const auto& f : failures) {
            std::printf("  failing: %s\n", f.c_str());
        }
    }
};

// The base is shown only when the case has one that is not null.
std::string describe(const nlohmann::json& c) {
    std::string s = "input " + c["input"].dump();
    if (c.contains("base") && !c["base"].is_null()) {
        s += " base " + c["base"].dump();
    }
    return s;
}

// Compares every attribute the case lists; returns the first difference, or empty.
std::string compare(const Url& url, const nlohmann::json& c) {
    // Attributes the case does not list are not checked. Because href comes first, an href
    // mismatch is the one reported when several attributes differ.
    const std::pair<const char*, std::string> got[] = {
        {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
        {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
        {"hash", url.hash()},         {"origin", url.origin()},
    };
    for (const auto& [name, value] : got) {
        if (c.contains(name) && c[name].get<std::string>() != value) {
            return std::string(name) + " is \"" + value + "\", expected " + c[name].dump();
        }
    }
    return {};
}

// Entries that are not objects, such as the file's comment strings, are skipped without counting.
TEST(UrlWpt, ParsingDataFile) {
    const auto data = test::load_wpt("urltestdata.json");
    Outcome outcome;
    for (const auto& c : data) {
        if (!c.is_object()) {
            continue;
        }
        const std::string input = c["input"].get<std::string>();
        std::optional<Url> base;
        // A base that fails to parse counts the case as failed without parsing its input.
        if (c.contains("base") && !c["base"].is_null()) {
            auto b = parse(c["base"].get<std::string>());
            if (!b) {
                outcome.record(false, describe(c) + ": base does not parse");
                continue;
            }
            base = std::move(*b);
        }
        auto url = parse(input, base ? &*base : nullptr);
        // Only a literal true in failure marks a case that must not parse.
        const bool expect_failure = c.contains("failure") && c["failure"] == true;
        if (expect_failure) {
            outcome.record(!url, describe(c) + ": parsed as \"" + (url ? url->href() : "") +
                                     "\", expected failure");
            continue;
        }
        if (!url) {
            outcome.record(false, describe(c) + ": failed to parse, expected " + c["href"].dump());
            continue;
        }
        // A parsed case passes exactly when every attribute it lists matches.
        const std::string diff = compare(*url, c);
        outcome.record(diff.empty(), describe(c) + ": " + diff);
    }
    outcome.print("urltestdata.json");
    EXPECT_GE(outcome.passed, url_cases_floor);
}

// The file is an object keyed by attribute name, and its "comment" key is skipped. Each case
// parses href, applies the setter named by the key, then compares the attributes listed under
// expected.
TEST(UrlWpt, SettersDataFile) {
    const auto data = test::load_wpt("setters_tests.json");
    Outcome outcome;
    for (const auto& [attribute, cases] : data.items()) {
        if (attribute == "comment") {
            continue;
        }
        for (const auto& c : cases) {
            auto url = parse(c["href"].get<std::string>());
            const std::string what = attribute + " = " + c["new_value"].dump() + " on " + c["href"].dump();
            if (!url) {
                outcome.record(false, what + ": href does not parse");
                continue;
            }
            const std::string value = c["new_value"].get<std::string>();
            // Setter results are not checked here; the outcome is read only from the attributes
            // afterwards. An attribute name not in this chain applies no setter, so its case
            // compares the unchanged URL.
            if (attribute == "protocol") {
                url->set_protocol(value);
            } else if (attribute == "username") {
                url->set_username(value);
            } else if (attribute == "password") {
                url->set_password(value);
            } else if (attribute == "host") {
                url->set_host(value);
            } else if (attribute == "hostname") {
                url->set_hostname(value);
            } else if (attribute == "port") {
                url->set_port(value);
            } else if (attribute == "pathname") {
                url->set_pathname(value);
            } else if (attribute == "search") {
                url->set_search(value);
            } else if (attribute == "hash") {
                url->set_hash(value);
            } else if (attribute == "href") {
                (void)url->set_href(value);
            }
            const std::string diff = compare(*url, c["expected"]);
            outcome.record(diff.empty(), what + ": " + diff);
        }
    }
    outcome.print("setters_tests.json");
    EXPECT_GE(outcome.passed, setter_cases_floor);
}

// Host names through the whole parser, as "https://" + input + "/x"; no output means failure.
TEST(UrlWpt, IdnaDataFile) {
    const auto data = test::load_wpt("IdnaTestV2.json");
    Outcome outcome;
    for (const auto& c : data) {
        if (!c.is_object()) {
            continue;
        }
        const std::string input = c["input"].get<std::string>();
        if (input.empty()) {
            continue; // an empty host cannot be written into a URL
        }
        const auto url = parse("https://" + input + "/x");
        const std::string what = "host " + c["input"].dump();
        // A null output means the host must be refused, which makes the whole URL fail to parse.
        if (c["output"].is_null()) {
            outcome.record(!url, what + ": parsed as \"" + (url ? url->host() : "") + "\", expected failure");
            continue;
        }
        const std::string expected = c["output"].get<std::string>();
        // A case passes only when the URL parses and its host serialises exactly as output.
        outcome.record(url && url->host() == expected, what + ": gave \"" + (url ? url->host() : "failure") +
                                                           "\", expected \"" + expected + "\"");
    }
    outcome.print("IdnaTestV2.json");
    EXPECT_GE(outcome.passed, idna_cases_floor);
}

// Serialising a parsed URL and parsing the text again gives the same URL.
TEST(UrlWpt, ReparsingTheSerialisationGivesTheSameUrl) {
    // Cases whose base or input fails to parse are skipped, not counted, since there is nothing to
    // serialise.
    const auto data = test::load_wpt("urltestdata.json");
    for (const auto& c : data) {
        if (!c.is_object()) {
            continue;
        }
        std::optional<Url> base;
        if (c.contains("base") && !c["base"].is_null()) {
            auto b = parse(c["base"].get<std::string>());
            if (!b) {
                continue;
            }
            base = std::move(*b);
        }
        const auto url = parse(c["input"].get<std::string>(), base ? &*base : nullptr);
        if (!url) {
            continue;
        }
        // The href is parsed again without any base, because a serialised URL is absolute. It must
        // succeed and compare equal by operator==, and pathname and host are checked separately as
        // well.
        const auto again = parse(url->href());
        ASSERT_TRUE(again.has_value()) << describe(c) << " serialised as " << url->href();
        EXPECT_EQ(*again, *url) << describe(c);
        EXPECT_EQ(again->pathname(), url->pathname()) << describe(c);
        EXPECT_EQ(again->host(), url->host()) << describe(c);
    }
}

} // namespace
} // namespace vonu::url
