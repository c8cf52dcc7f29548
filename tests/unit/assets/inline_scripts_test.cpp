/*
 * Tests the HTML scanner the embed tool uses to find inline scripts. A parameterized table pairs
 * HTML snippets with the exact texts inline_scripts must return. A separate test covers
 * script_elements' attribute list.
 */
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <vonu/tools/embed_assets/inline_scripts.hpp>

namespace {

using vonu::tools::embed_assets::inline_scripts;
using vonu::tools::embed_assets::script_elements;

struct ScanCase {
    std::string_view name;
    std::string_view html;
    std::vector<std::string_view> inline_texts;
};

class InlineScripts : public ::testing::TestWithParam<ScanCase> {};

// Only scripts without a src attribute count, even one without a value. Text is returned exactly
// as written, and tag names match in any case. A ">" inside a quoted value does not end a tag.
// Scripts inside comments or a title are skipped, and the end tag must be followed by a delimiter.
// An unterminated script yields its remaining text.
TEST_P(InlineScripts, FindsTheTextsOfScriptsWithoutSrc) {
    EXPECT_EQ(inline_scripts(GetParam().html), GetParam().inline_texts);
}

INSTANTIATE_TEST_SUITE_P(
    Assets, InlineScripts,
    ::testing::Values(ScanCase{"plain", "<script>a()</script>", {"a()"}},
                      ScanCase{"text_kept_as_written", "<script>\n  a();\n</script>", {"\n  a();\n"}},
                      ScanCase{"src_attribute", "<script src=\"/x.js\"></script><script>b</script>", {"b"}},
                      ScanCase{"bare_src_attribute", "<script src>c</script>", {}},
                      ScanCase{"upper_case_tags", "<SCRIPT type=module>d</SCRIPT >", {"d"}},
                      ScanCase{"quoted_greater_than", "<script data-x=\"a>b\">e</script>", {"e"}},
                      ScanCase{"commented_out", "<!-- <script>f</script> --><script>g</script>", {"g"}},
                      ScanCase{"inside_a_title", "<title><script>h</script></title>", {}},
                      ScanCase{"inside_a_style", "<style>a{}</style><script>i</script>", {"i"}},
                      ScanCase{"scripts_is_not_script", "<scripts>j</scripts>", {}},
                      ScanCase{
                          "end_tag_needs_a_delimiter", "<script>'</scripty>'</script>", {"'</scripty>'"}},
                      ScanCase{"unterminated", "<script>k", {"k"}},
                      ScanCase{"doctype_and_end_tags", "<!doctype html></p><script>l</script>", {"l"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Attribute names are lower-cased, and a repeated name keeps its first value, so "type" stays
// "module". Unquoted values such as /a.js are read up to the tag's end.
TEST(AssetsInlineScriptAttributes, KeepTheFirstOfDuplicatesWithLowerCaseNames) {
    const auto scripts = script_elements("<script type=\"module\" TYPE=\"text/plain\" SRC=/a.js></script>");
    ASSERT_EQ(scripts.size(), 1U);
    ASSERT_EQ(scripts[0].attributes.size(), 2U);
    EXPECT_EQ(scripts[0].attributes[0], (std::pair<std::string, std::string>{"type", "module"}));
    EXPECT_EQ(scripts[0].attributes[1], (std::pair<std::string, std::string>{"src", "/a.js"}));
    EXPECT_TRUE(scripts[0].has_attribute("src"));
}

} // namespace
