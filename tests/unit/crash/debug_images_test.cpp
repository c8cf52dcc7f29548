#include <vonu/crash/client.hpp>
#include <vonu/crash/debug_images.hpp>
#include <vonu/crash/integration.hpp>
#include <vonu/crash/stacktrace.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

namespace debug_images_test {

[[gnu::noinline]] vonu::crash::Stacktrace stack_here() {
    auto stack = vonu::crash::capture_stacktrace();
    asm volatile("" : : "r"(&stack) : "memory");
    return stack;
}

} // namespace debug_images_test

namespace {

using nlohmann::json;

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

TEST(CrashDebugImages, BuildIdsTakeTheServicesGuidForm) {
    struct Case {
        const char* build_id;
        const char* debug_id;
    };
    const Case cases[] = {
        // A 20-byte SHA-1 id: the first 16 bytes, the first three fields byte-swapped.
        {"68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434", "e20a2268-5dc6-c165-b6aa-a12fa6765a6e"},
        // Shorter ids are padded with zeros.
        {"0102030405060708", "04030201-0605-0807-0000-000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build_id);
        const auto bytes = bytes_of(c.build_id);
        EXPECT_EQ(vonu::crash::code_id_from_build_id(bytes), c.build_id);
        EXPECT_EQ(vonu::crash::debug_id_from_build_id(bytes), c.debug_id);
    }
}

TEST(CrashDebugImages, EveryFrameOfAStackLiesInAnImageWithTheBuildIdOfItsFile) {
    const auto stack = debug_images_test::stack_here();
    const auto images = vonu::crash::loaded_images_for(stack.frames);
    ASSERT_FALSE(images.empty());
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    bool saw_exe = false;
    for (const auto& image : images) {
        SCOPED_TRACE(image.code_file);
        EXPECT_EQ(image.type, "elf");
        // The binutils read the same build id from the file.
        FILE* pipe = ::popen(("readelf -n '" + image.code_file + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string notes;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            notes.append(buffer, n);
        }
        ::pclose(pipe);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(notes, match, std::regex("Build ID: ([0-9a-f]+)"))) << notes;
        EXPECT_EQ(image.code_id, match[1].str());
        saw_exe = saw_exe || image.code_file == exe;
    }
    EXPECT_TRUE(saw_exe) << "the test program itself is named by its path";
    for (const auto& frame : stack.frames) {
        if (!frame.package) {
            continue;
        }
        const bool held = std::any_of(images.begin(), images.end(), [&](const auto& image) {
            return frame.instruction_addr >= image.image_addr &&
                   frame.instruction_addr - image.image_addr < image.image_size;
        });
        EXPECT_TRUE(held) << *frame.package << " " << vonu::crash::format_address(frame.instruction_addr);
    }
}

TEST(CrashDebugImages, EventsWithAStackCarryTheirImagesAndOthersNone) {
    auto transport = std::make_shared<crash_test::RecordingTransport>();
    {
        vonu::crash::Client client(
            {.dsn = vonu::crash::parse_dsn("https://k@example.com/1").value(),
             .attach_stacktrace = true,
             .default_integrations = false,
             .integrations = {std::make_shared<vonu::crash::AttachStacktraceIntegration>(),
                              std::make_shared<vonu::crash::ProcessStacktraceIntegration>()},
             .transport = [transport](const vonu::crash::ClientOptions&) { return transport; }});
        client.capture_message("with a stack", vonu::crash::Level::error);
        // An exception that comes without a stack gets none attached.
        vonu::crash::Event bare;
        bare.exceptions.push_back(vonu::crash::ExceptionInfo{.type = "E", .value = "no stack"});
        client.capture_event(std::move(bare));
    }
    const auto events = transport->payloads("event");
    ASSERT_EQ(events.size(), 2U);
    ASSERT_TRUE(events[0].contains("debug_meta"));
    const json& images = events[0]["debug_meta"]["images"];
    ASSERT_FALSE(images.empty());
    for (const auto& image : images) {
        for (const char* key : {"type", "code_file", "code_id", "debug_id", "image_addr", "image_size"}) {
            EXPECT_TRUE(image.contains(key)) << key << " in " << image.dump();
        }
    }
    EXPECT_FALSE(events[1].contains("debug_meta"));
}

} // namespace
