// Links that reach the program from outside: the opener's `open_url` arguments, its scope
// decision over the URL text, and the deep-link plugin's choice of links among a start's
// arguments. The first input byte picks which (mod 3); the rest is:
//   0: the JSON arguments of "plugin:opener|open_url" (an app without access grants, so nothing
//      is ever launched: every call must be refused)
//   1: "url \0 with": the opener's scope decision under fixed glob scopes
//   2: NUL-separated start arguments for the deep-link plugin (program name first)
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deep_link_arguments.hpp"
#include "fuzz_input.hpp"
#include "vonu/shell/headless/backend.hpp"
#include "vonu/shell/plugins/http_opener.hpp"
#include "vonu/shell/plugins/plugins.hpp"
#include "vonu/url/url.hpp"

namespace {

using namespace vonu::shell;
using vonu::fuzz::check;

// Built once per process on first use and shared by every later input; no access tables are given
// to the context, and a failed plugin registration or build aborts the run before any input is
// tried.
App& opener_app() {
    static App app = [] {
        Builder builder;
        check(builder.add_plugin(plugins::make_opener_plugin()).has_value(), "the opener plugin was refused");
        AppContext context;
        context.config.identifier = "dev.vonu.fuzz";
        auto built = builder.build(std::move(context), std::make_unique<headless::HeadlessBackend>());
        check(built.has_value(), "the headless app does not build");
        return std::move(*built);
    }();
    return app;
}

// Text that is not valid JSON returns before the plugin is invoked, because parsing with
// exceptions off yields a discarded value instead of throwing.
void open_url_arguments(std::string_view text) {
    auto args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) {
        return;
    }
    // The responder writes these flags by reference, so the check below holds only if the plugin
    // answers before invoke returns; an answer that came later would leave answered false and
    // abort.
    bool answered = false;
    bool resolved = false;
    auto handle = opener_app().handle();
    handle.plugin("opener")->invoke(
        handle,
        Invocation("plugin:opener|open_url", std::move(args),
                   Caller{.window_label = "main", .webview_label = "main", .local = true, .origin = {}, .document = {}}, {},
                   [&](bool ok, InvokeResponse) {
                       answered = true;
                       resolved = ok;
                   }));
    check(answered && !resolved, "open_url without grants was not refused at once", text);
}

// Command scope 1 admits the https, mailto and vonu globs and denies any URL containing "evil";
// the global opener scope adds tel:+ followed by digits. The manifest and permission tables stay
// empty.
std::shared_ptr<access::AccessAuthority> opener_authority() {
    using nlohmann::json;
    auto entry = [](const char* glob) { return json{{"url", glob}}; };
    access::Scope command{.allow = {entry("https://*"), entry("mailto:*"), entry("vonu://*")},
                          .deny = {entry("*evil*")}};
    access::GlobalScopeTable globals;
    globals.emplace("opener", access::Scope{.allow = {entry("tel:+[0-9]*")}, .deny = {}});
    return std::make_shared<access::AccessAuthority>(
        access::ManifestTable{}, access::CommandPermissionTable{},
        access::CommandScopeTable{{1, std::move(command)}}, std::move(globals));
}

void open_scope(std::string_view text) {
    static const auto authority = opener_authority();
    static const std::vector<std::uint64_t> scope_ids{1};
    const auto fields = vonu::fuzz::split_fields(text);
    const auto url = fields[0];
    const std::optional<std::string_view> with =
        fields.size() > 1 ? std::optional<std::string_view>(text.substr(url.size() + 1)) : std::nullopt;
    // Only admitted URLs are checked; the prefix tests are looser than the globs, so they bound
    // what may pass, not what must.
    if (plugins::check_open_scope(*authority, scope_ids, url, with)) {
        check(url.find("evil") == std::string_view::npos, "a denied URL was admitted", url);
        check(url.starts_with("https://") || url.starts_with("mailto:") || url.starts_with("vonu://") ||
                  url.starts_with("tel:+"),
              "a URL outside the allowed globs was admitted", url);
    }
}

// Each field becomes one argument, in order, with the first standing for the program name.
void start_arguments(std::string_view text) {
    static const std::vector<std::string> schemes{"vonu", "vonu-dev"};
    std::vector<std::string> args;
    for (auto field : vonu::fuzz::split_fields(text)) {
        args.emplace_back(field);
    }
    for (const auto& link : plugins::links_in_arguments(args, schemes)) {
        auto again = vonu::url::parse(link);
        // check aborts on failure, so the next line may dereference again.
        check(again.has_value() && again->href() == link, "a picked link is not a serialised URL", link);
        check(again->scheme() == "vonu" || again->scheme() == "vonu-dev",
              "a link of another scheme was picked", link);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte.
    if (size == 0) {
        return 0;
    }
    const auto rest = vonu::fuzz::as_text(data + 1, size - 1);
    // The selector byte is taken mod 3, e.g. 0x05 gives 2 and runs start_arguments.
    switch (data[0] % 3) {
    case 0:
        open_url_arguments(rest);
        break;
    case 1:
        open_scope(rest);
        break;
    default:
        start_arguments(rest);
        break;
    }
    return 0;
}
