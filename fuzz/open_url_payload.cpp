// The payload a second start hands over with its links ("deep-link://new-url"): the whole input
// is the JSON string's text. Whatever is accepted must be serialised URLs that read back the same.
#include <string>

#include "fuzz_input.hpp"
#include "open_url_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(vonu::fuzz::as_text(data, size));
    const auto urls = vonu::app::read_open_urls(nlohmann::json(text));
    if (!urls) {
        return 0;
    }
    for (const auto& link : *urls) {
        auto again = vonu::url::parse(link.href());
        vonu::fuzz::check(again.has_value() && again->href() == link.href(),
                          "an accepted link does not read back the same", link.href());
    }
    return 0;
}
