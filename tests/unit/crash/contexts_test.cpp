/*
 * Tests two helpers for crash contexts: parse_os_release, which reads KEY=value text, and
 * collect_contexts, which builds the os, device and runtime objects. collect_contexts is also
 * given a directory to read the device model from.
 */
#include "contexts.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(CrashContexts, ReadsOsReleaseFields) {
    // The input mixes a comment, double and single quotes, escaped quotes inside quotes, a blank
    // line and a line without '='. Only the five well-formed assignments survive, with quotes
    // removed and escapes resolved.
    const auto fields = vonu::crash::parse_os_release("# comment\n"
                                                      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                                      "NAME='Debian GNU/Linux'\n"
                                                      "VERSION_ID=\"12\"\n"
                                                      "ID=debian\n"
                                                      "QUOTED=\"say \\\"hi\\\"\"\n"
                                                      "\n"
                                                      "BROKEN LINE\n");
    EXPECT_EQ(fields.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(fields.at("NAME"), "Debian GNU/Linux");
    EXPECT_EQ(fields.at("VERSION_ID"), "12");
    EXPECT_EQ(fields.at("ID"), "debian");
    EXPECT_EQ(fields.at("QUOTED"), "say \"hi\"");
    EXPECT_EQ(fields.size(), 5U);
}

TEST(CrashContexts, DescribeOperatingSystemDeviceAndRuntime) {
    const auto contexts = vonu::crash::collect_contexts();
    EXPECT_EQ(contexts["os"]["type"], "os");
    EXPECT_FALSE(contexts["os"]["name"].get<std::string>().empty());
    EXPECT_TRUE(contexts["os"].contains("kernel_version"));
    EXPECT_EQ(contexts["device"]["type"], "device");
    EXPECT_FALSE(contexts["device"]["arch"].get<std::string>().empty());
    EXPECT_EQ(contexts["runtime"]["type"], "runtime");
    EXPECT_FALSE(contexts["runtime"]["version"].get<std::string>().empty());
}

TEST(CrashContexts, DeviceModelComesFromTheFirmwareTablesOrIsLeftOut) {
    crash_test::TempDir with_model;
    std::ofstream(with_model.path() / "product_name") << "ThinkPad X1 Carbon Gen 11\n";
    // The model is read from a product_name file in the given directory, and its trailing newline
    // is dropped.
    const auto named = vonu::crash::collect_contexts(with_model.path());
    EXPECT_EQ(named["device"]["model"], "ThinkPad X1 Carbon Gen 11");

    crash_test::TempDir without_model;
    // An empty directory leaves out the model key entirely, while the architecture is still
    // reported.
    const auto unnamed = vonu::crash::collect_contexts(without_model.path());
    EXPECT_FALSE(unnamed["device"].contains("model"))
        << unnamed["device"].dump() << ": the architecture is no model";
    EXPECT_FALSE(unnamed["device"]["arch"].get<std::string>().empty());
}

} // namespace
