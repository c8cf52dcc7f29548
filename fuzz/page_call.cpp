// Page-to-shell calls through the channel, as the web view hands them over: the request envelope
// (method, headers, invoke key, address) and the argument decoding of the shell's own command
// groups, on a fresh headless app with the built-in access tables for every input.
//
// Input: NUL-separated pairs "flags+address \0 body", up to eight calls in order (so a call can use
// a resource an earlier one made). The flags byte chooses the envelope:
//   bit 0 leave out the invoke key        bit 1 send the body as bytes, not JSON
//   bit 2 not a POST (bit 3: OPTIONS, else GET)   bit 4 from a remote origin
//   bit 5 the address is used as it is (else "ipc://localhost/" + address)
// Property: no call is answered twice, and every answer has a status the channel uses.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/app.hpp"
#include "vonu/shell/headless/backend.hpp"

namespace {

using namespace vonu::shell;
using vonu::fuzz::check;

constexpr std::size_t max_calls = 8;

std::string invoke_key(const headless::HeadlessBackend& backend) {
    const auto& script = backend.options().bridge_script;
    const std::string_view marker = "var key = \"";
    const auto start = script.find(marker);
    check(start != std::string::npos, "the bridge script carries no invoke key");
    const auto begin = start + marker.size();
    return script.substr(begin, script.find('"', begin) - begin);
}

struct Answer {
    std::atomic<int> count = 0;
    std::atomic<int> status = 0;
};

bool known_status(int status) {
    switch (status) {
    case 200:
    case 204:
    case 400:
    case 403:
    case 405:
    case 413:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = vonu::fuzz::split_fields(vonu::fuzz::as_text(data, size));
    if (fields.empty() || fields[0].empty()) {
        return 0;
    }

    auto owned = std::make_unique<headless::HeadlessBackend>();
    auto* backend = owned.get();
    AppContext context;
    context.config.identifier = "dev.vonu.fuzz";
    context.config.windows = {WindowConfig{.title = "Main"}};
    // The tables are constant; only their caches of converted scopes fill up across inputs.
    static const auto authority = access::make_access_authority();
    context.access = authority;
    auto built = Builder().build(std::move(context), std::move(owned));
    check(built.has_value(), "the headless app does not build", built ? "" : built.error().message);
    std::optional<App> app(std::move(*built));
    const auto key = invoke_key(*backend);
    const auto window = backend->window("main")->id;

    std::vector<std::shared_ptr<Answer>> answers;
    for (std::size_t i = 0; i + 1 <= fields.size() && answers.size() < max_calls; i += 2) {
        const auto head = fields[i];
        if (head.empty()) {
            break;
        }
        const auto flags = static_cast<unsigned char>(head.front());
        const auto address = head.substr(1);
        const auto body = i + 1 < fields.size() ? fields[i + 1] : std::string_view();

        SchemeRequest request;
        request.window = window;
        request.uri = (flags & 0x20u) != 0 ? std::string(address) : "ipc://localhost/" + std::string(address);
        request.method = (flags & 0x04u) == 0 ? "POST" : (flags & 0x08u) != 0 ? "OPTIONS" : "GET";
        request.headers["origin"] = (flags & 0x10u) != 0 ? "https://example.com" : std::string(asset_origin);
        request.headers["content-type"] =
            (flags & 0x02u) != 0 ? "application/octet-stream" : "application/json";
        if ((flags & 0x01u) == 0) {
            request.headers["vonu-invoke-key"] = key;
        }
        request.body.assign(body.begin(), body.end());

        auto answer = std::make_shared<Answer>();
        answers.push_back(answer);
        backend->options().schemes.ipc(std::move(request), [answer](SchemeResponse response) {
            answer->status = response.status;
            ++answer->count;
        });
        backend->run_pending();
    }
    // Calls that went on to the async runtime are answered by the time the app is gone.
    backend->run_pending();
    app.reset();
    for (const auto& answer : answers) {
        check(answer->count <= 1, "a call was answered twice");
        check(answer->count == 0 || known_status(answer->status), "a call was answered with an odd status",
              std::to_string(answer->status));
    }
    return 0;
}
