#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "deep_links.hpp"

namespace {

using vonu::test::AppHarness;

// What the pages received and what was asked of the windows, in one sequence.
std::vector<std::string> deliver(const nlohmann::json& payload) {
    // A fresh harness per payload keeps one case's log from leaking into the next.
    AppHarness h;
    // The listener appends to the backend's own log, so page deliveries and window calls end up in
    // one vector in the order they happened.
    auto& log = const_cast<std::vector<std::string>&>(h.backend->log());
    h.handle().listen("deep-link",
                      [&log](const nlohmann::json& link) { log.push_back("deep-link " + link.dump()); });
    // The emit runs inside the loop so that its handlers get to run before the log is read.
    h.run_loop([&] { (void)h.handle().emit("deep-link://new-url", payload); });
    return log;
}

const std::vector<std::string> shown = {"unminimize main", "show main", "focus main"};

std::vector<std::string> then(std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Scheme and host are lowercased and a space becomes %20. Links are handled in order, each
// followed by its own show. A byte-order mark, a trailing value or a single bad element rejects
// the whole payload.
TEST(DeepLinksOpenUrls, PayloadTable) {
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one link", R"(["vonu://chat/abc?sessionId=x%20y"])",
         then({R"(deep-link "vonu://chat/abc?sessionId=x%20y")"}, shown)},
        {"capitalised scheme is normalised", R"(["VoNu://chat/abc"])",
         then({R"(deep-link "vonu://chat/abc")"}, shown)},
        {"two links in order, a show after each", R"(["vonu://agent/1", "HTTPS://Example.COM/a b"])",
         then(then({R"(deep-link "vonu://agent/1")"}, shown),
              then({R"(deep-link "https://example.com/a%20b")"}, shown))},
        {"whitespace around the text", " \n\t[\"vonu://chat/1\"]\r\n ",
         then({R"(deep-link "vonu://chat/1")"}, shown)},
        {"empty array", "[]", {}},
        {"one bad element spoils all", R"(["vonu://chat/1", "not a url"])", {}},
        {"a relative reference", R"(["/chat/1"])", {}},
        {"an element that is not a string", R"(["vonu://chat/1", 1])", {}},
        {"not JSON", "vonu://chat/1", {}},
        {"not an array", R"({"url": "vonu://chat/1"})", {}},
        {"a JSON string", R"("vonu://chat/1")", {}},
        {"trailing characters", R"(["vonu://chat/1"] x)", {}},
        {"a second value", R"(["vonu://chat/1"]["vonu://chat/2"])", {}},
        {"a byte-order mark", "\xEF\xBB\xBF[\"vonu://chat/1\"]", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deliver(c.payload), c.expected) << c.name;
    }
}

// A JSON array sent as the payload itself, rather than as text, is ignored.
TEST(DeepLinksOpenUrls, OnlyTheTextOfTheNotificationCounts) {
    // The notification carries text; a payload that is itself an array is not one.
    EXPECT_EQ(deliver(nlohmann::json::array({"vonu://chat/1"})), std::vector<std::string>{});
}

} // namespace
