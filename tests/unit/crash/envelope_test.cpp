#include <vonu/crash/envelope.hpp>
#include <vonu/crash/event.hpp>
#include <vonu/crash/level.hpp>
#include <vonu/crash/session.hpp>
#include <vonu/crash/uuid.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using namespace std::chrono;
using nlohmann::json;
using vonu::crash::Envelope;
using vonu::crash::Event;
using vonu::crash::Level;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(CrashEnvelope, SerializesHeaderLineThenItemHeaderAndPayloadEachEndingInNewline) {
    Event event;
    event.event_id = vonu::crash::Uuid::random();
    event.message = "h\xC3\xA9llo \xE2\x9C\x93"; // "héllo ✓": the length counts bytes, not characters
    const auto dsn = vonu::crash::parse_dsn("https://public@example.com/42");
    const Envelope envelope = Envelope::from_event(event, *dsn);
    const auto sent_at = sys_days{2024y / 5 / 1} + 12h;
    const std::string bytes = envelope.serialize(sent_at);

    ASSERT_TRUE(bytes.ends_with('\n'));
    const auto lines = split_lines(bytes);
    ASSERT_EQ(lines.size(), 3U);
    const json header = json::parse(lines[0]);
    EXPECT_EQ(header["event_id"], event.event_id.simple());
    EXPECT_EQ(header["dsn"], "https://public@example.com/42");
    EXPECT_EQ(header["sent_at"], "2024-05-01T12:00:00.000000Z");
    EXPECT_EQ(header["sdk"]["name"], "vonu-crash");

    const json item_header = json::parse(lines[1]);
    EXPECT_EQ(item_header["type"], "event");
    EXPECT_EQ(item_header["length"], lines[2].size());
    EXPECT_EQ(json::parse(lines[2])["logentry"]["formatted"], *event.message);
}

TEST(CrashEnvelope, ParsesWhatItSerializesAndItemsWithoutLength) {
    Envelope envelope = Envelope::for_sessions(std::nullopt);
    envelope.add_item("attachment", std::string("line one\nline two", 17)); // a payload may hold newlines
    envelope.add_session(vonu::crash::Session{.release = "app@1"});
    const auto parsed = vonu::crash::parse_envelope(envelope.serialize());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->items().size(), 2U);
    EXPECT_EQ(parsed->items()[0].type(), "attachment");
    EXPECT_EQ(parsed->items()[0].payload, "line one\nline two");
    EXPECT_EQ(parsed->items()[1].type(), "session");
    EXPECT_EQ(json::parse(parsed->items()[1].payload)["attrs"]["release"], "app@1");

    const auto implicit = vonu::crash::parse_envelope("{}\n{\"type\":\"event\"}\n{\"a\":1}\n");
    ASSERT_TRUE(implicit.has_value()) << implicit.error();
    ASSERT_EQ(implicit->items().size(), 1U);
    EXPECT_EQ(implicit->items()[0].payload, "{\"a\":1}");
}

TEST(CrashEnvelope, RejectsMalformedBytes) {
    for (const std::string bad :
         {"not json\n", "{}\nnot json\n{}\n", "{}\n{\"type\":\"event\",\"length\":50}\n{}\n",
          "{}\n{\"type\":\"event\",\"length\":2}\n{}x\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vonu::crash::parse_envelope(bad).has_value());
    }
}

TEST(CrashEvent, JsonCarriesTheProtocolFields) {
    Event event;
    event.event_id = vonu::crash::Uuid::random();
    event.timestamp = sys_days{2024y / 5 / 1} + 12h + 30min + 45s + 123456us;
    event.level = Level::warning;
    event.message = "updater unavailable: no network";
    event.release = "app@1.2.3";
    event.environment = "dev";
    vonu::crash::ExceptionInfo exception{
        .type = "panic",
        .value = "boom",
        .thread_id = 7,
        .mechanism = vonu::crash::Mechanism{.type = "panic", .handled = false},
        .stacktrace =
            vonu::crash::Stacktrace{{{.instruction_addr = 0x1000, .function = "outer"},
                                     {.instruction_addr = 0x2000, .function = "inner", .in_app = true}}}};
    event.exceptions.push_back(exception);
    event.threads.push_back({.id = 7, .name = "worker", .current = true, .crashed = true});
    event.contexts["os"] = {{"type", "os"}, {"name", "Linux"}};

    const json out = vonu::crash::to_json(event);
    EXPECT_TRUE(std::regex_match(out["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(out["timestamp"], "2024-05-01T12:30:45.123456Z");
    EXPECT_EQ(out["platform"], "native");
    EXPECT_EQ(out["level"], "warning");
    EXPECT_EQ(out["logentry"]["formatted"], "updater unavailable: no network");
    EXPECT_EQ(out["release"], "app@1.2.3");
    EXPECT_EQ(out["environment"], "dev");
    EXPECT_FALSE(out.contains("server_name"));
    const json& value = out["exception"]["values"][0];
    EXPECT_EQ(value["type"], "panic");
    EXPECT_EQ(value["value"], "boom");
    EXPECT_EQ(value["thread_id"], 7);
    EXPECT_EQ(value["mechanism"], (json{{"type", "panic"}, {"handled", false}}));
    EXPECT_EQ(value["stacktrace"]["frames"][0]["instruction_addr"], "0x1000");
    EXPECT_EQ(value["stacktrace"]["frames"][1]["function"], "inner");
    EXPECT_EQ(value["stacktrace"]["frames"][1]["in_app"], true);
    EXPECT_EQ(out["threads"]["values"][0],
              (json{{"id", 7}, {"name", "worker"}, {"current", true}, {"crashed", true}}));
    EXPECT_EQ(out["contexts"]["os"]["name"], "Linux");
}

TEST(CrashEvent, LevelsUseTheProtocolNames) {
    const std::pair<Level, std::string> cases[] = {{Level::debug, "debug"},
                                                   {Level::info, "info"},
                                                   {Level::warning, "warning"},
                                                   {Level::error, "error"},
                                                   {Level::fatal, "fatal"}};
    for (const auto& [level, name] : cases) {
        EXPECT_EQ(vonu::crash::to_string(level), name);
        EXPECT_EQ(vonu::crash::parse_level(name), level);
    }
    EXPECT_FALSE(vonu::crash::parse_level("critical").has_value());
}

TEST(CrashEvent, IdsAreRandomVersionFourUuids) {
    const auto a = vonu::crash::Uuid::random();
    const auto b = vonu::crash::Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.is_nil());
    EXPECT_TRUE(std::regex_match(a.simple(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
    EXPECT_TRUE(std::regex_match(
        a.hyphenated(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(CrashSession, UpdateCarriesIdStatusCountsAndAttributes) {
    vonu::crash::Session session{.release = "app@1", .environment = "dev"};
    session.errors = 2;
    session.status = vonu::crash::SessionStatus::crashed;
    session.init = false;
    const json out = vonu::crash::to_json(session);
    EXPECT_EQ(out["sid"], session.sid.hyphenated());
    EXPECT_EQ(out["status"], "crashed");
    EXPECT_EQ(out["errors"], 2);
    EXPECT_EQ(out["init"], false);
    EXPECT_EQ(out["attrs"], (json{{"release", "app@1"}, {"environment", "dev"}}));
    EXPECT_TRUE(out.contains("duration"));
}

} // namespace
