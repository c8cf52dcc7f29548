// The page server's lookups: request paths against the embedded table, the page policy, the
// content types, and the decoder over stored streams. Input: "request path [\0 policy text
// [\0 stored stream [\0 plain size]]]". Properties: a path resolves to a key of the table whose
// file decodes to its recorded size; a path that names a key exactly resolves to it.
#include <array>
#include <charconv>

#include "fuzz_asset_table.hpp"
#include "fuzz_input.hpp"
#include "vonu/shell/assets/serving.hpp"

namespace {

using vonu::fuzz::check;
using vonu::shell::assets::EmbeddedAssetTable;
using vonu::shell::assets::EmbeddedFile;

void damaged_stream(std::string_view stream, std::string_view size_text) {
    std::size_t plain_size = 4096;
    (void)std::from_chars(size_text.data(), size_text.data() + size_text.size(), plain_size);
    plain_size %= 1u << 20u;
    const std::array files{
        EmbeddedFile{.key = "/index.html",
                     .data = {reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()},
                     .plain_size = plain_size}};
    const EmbeddedAssetTable table{.files = files, .script_hashes = {}, .page_hashes = {}};
    if (auto plain = table.read_file("/index.html")) {
        check(plain->size() == plain_size, "a stream decoded to another size than recorded");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = vonu::fuzz::split_fields(vonu::fuzz::as_text(data, size));
    const auto path = fields[0];
    const auto& table = vonu::fuzz::fixture_asset_table();

    auto key = table.resolve_request_path(path);
    check(key.has_value(), "a request found not even the index page", path);
    const EmbeddedFile* file = table.find_file(*key);
    check(file != nullptr, "a request resolved to a key outside the table", path, *key);
    if (table.find_file(path) != nullptr && path.find_first_of("?#%") == std::string_view::npos) {
        check(*key == path, "a request for an existing key was answered with another", path, *key);
    }
    auto plain = table.read_file(*key);
    check(plain.has_value() && plain->size() == file->plain_size, "an embedded file does not decode", *key);
    (void)vonu::shell::assets::content_type_for(path);

    const std::string_view policy_text =
        fields.size() > 1 ? fields[1] : "default-src 'self'; script-src 'self'";
    auto policy = vonu::shell::assets::policy_for(policy_text, table, *key);
    check(policy.has_value() == key->ends_with(".html"), "a policy was made for a file that is no page",
          *key);
    if (policy) {
        check(policy->size() >= policy_text.size(), "the page policy lost text", policy_text, *policy);
    }

    if (fields.size() > 2) {
        damaged_stream(fields[2], fields.size() > 3 ? fields[3] : std::string_view());
    }
    return 0;
}
