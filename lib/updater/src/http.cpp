/*
 * Performs one blocking GET per call through a fresh libcurl easy handle; the handle and its
 * header lists are freed by unique_ptr deleters on every return. libcurl hands each received chunk
 * to write_body, which forwards only chunks of 2xx answers to the caller's sink and records in the
 * shared Transfer whether the sink stopped the transfer. http_get uses that record to tell a
 * storage failure apart from abandonment and from transport errors. When an abandon flag is given,
 * check_abandoned is installed as the progress callback.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vonu::updater::detail {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The returned head may be the old list itself, so ownership moves by releasing without freeing
// and then taking the result; on failure the list stays owned and unchanged.
bool append(Slist& list, const std::string& item) {
    curl_slist* extended = curl_slist_append(list.get(), item.c_str());
    if (extended == nullptr) {
        return false;
    }
    static_cast<void>(list.release());
    list.reset(extended);
    return true;
}

// State shared with write_body through CURLOPT_WRITEDATA; it lives on http_get's stack for the
// whole of curl_easy_perform.
struct Transfer {
    CURL* handle = nullptr;
    const BodySink* sink = nullptr;
    bool aborted_by_sink = false;
};

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // A body of a non-2xx answer, such as a redirect or an error page, is consumed without
    // reaching the sink; reporting its full length keeps libcurl from treating it as a write
    // failure.
    if (!is_success(status)) {
        return length;
    }
    // A value of -1 means no length was announced, and it becomes an empty optional.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::optional<std::uint64_t> content_length =
        announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced)) : std::nullopt;
    const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(data), length);
    try {
        if (!(*transfer->sink)(chunk, content_length)) {
            transfer->aborted_by_sink = true;
            // Returning fewer bytes than were received makes libcurl stop with a write error; the
            // flag lets http_get report that as a storage failure rather than as a transport one.
            return 0;
        }
    } catch (...) {
        // An exception must not unwind through libcurl's C frames.
        transfer->aborted_by_sink = true;
        return 0;
    }
    return length;
}

// Called by libcurl about once a second even while nothing arrives, so a stalled server cannot
// keep an abandoned request alive.
int check_abandoned(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
    const auto* abandon = static_cast<const std::atomic<bool>*>(user);
    return abandon->load() ? 1 : 0;
}

void init_curl_once() {
    static std::once_flag once;
    // libcurl's global initialisation must not run concurrently, so call_once guards it across
    // threads that check at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::expected<long, Error> http_get(const HttpRequest& request, const HttpOptions& options,
                                    const BodySink& sink) {
    init_curl_once();
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        return std::unexpected(Error{"the HTTP client could not be created"});
    }
    CURL* curl = handle.get();

    Slist headers;
    Slist resolve;
    const std::string accept = "Accept: " + std::string(request.accept);
    if (!append(headers, accept)) {
        return std::unexpected(Error{"out of memory"});
    }
    for (const auto& entry : options.resolve) {
        if (!append(resolve, entry)) {
            return std::unexpected(Error{"out of memory"});
        }
    }

    const std::string protocols(request.protocols);
    const std::string ca_file = options.ca_file ? options.ca_file->string() : std::string();
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer{.handle = curl, .sink = &sink};

    // Time-outs and proxies are left at libcurl's defaults on purpose: the program sets none of
    // its own.
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    // The first request and every redirect are both limited to the allowed schemes, so a redirect
    // cannot lead outside them.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals, which is needed when requests run on several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (!ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        // With a test authority file, the system's certificate directory is cleared so that only
        // that file is trusted.
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    if (resolve) {
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
    }
    if (options.abandon) {
        // A flag that is already set fails the request before any connection is opened.
        if (options.abandon->load()) {
            return std::unexpected(Error{"request to " + request.url + " abandoned: the program is ending"});
        }
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &check_abandoned);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options.abandon.get());
    }

    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        if (transfer.aborted_by_sink) {
            return std::unexpected(Error{"the response body could not be stored"});
        }
        // Sink aborts are handled above, so this code can only come from check_abandoned.
        if (result == CURLE_ABORTED_BY_CALLBACK) {
            return std::unexpected(Error{"request to " + request.url + " abandoned: the program is ending"});
        }
        // The error buffer usually carries a more specific message than the generic text for the
        // result code.
        const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        return std::unexpected(Error{"request to " + request.url + " failed: " + detail});
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

} // namespace vonu::updater::detail
