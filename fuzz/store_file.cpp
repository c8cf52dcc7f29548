// Store files as the store plugin finds them on disk, and the store names the page gives.
// Input: "file bytes [\0 store name]". The bytes are written to a store file and opened; a store
// that opens saves and reloads to the same content. A name that is accepted must stay below the
// store directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_input.hpp"
#include "vonu/shell/plugins/store.hpp"

namespace {

namespace fs = std::filesystem;
using vonu::fuzz::check;

// One private directory per process, in memory when the system has /dev/shm (the store flushes
// every write to disk).
const fs::path& work_directory() {
    static const fs::path directory = [] {
        std::error_code error;
        const fs::path root =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (root / "vonu-fuzz-store-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "no temporary directory", pattern);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(work_directory(), ignored);
        });
        return fs::path(pattern);
    }();
    return directory;
}

void check_name(std::string_view name) {
    const fs::path base = "/data/stores";
    auto path = vonu::shell::plugins::store_file_path(base, name);
    if (!path) {
        return;
    }
    const auto relative = path->lexically_relative(base);
    check(!relative.empty() && *relative.begin() != ".." && *relative.begin() != "." &&
              relative.is_relative(),
          "an accepted store name leaves the store directory", name, path->string());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = vonu::fuzz::as_text(data, size);
    const auto bytes = input.substr(0, input.find('\0'));
    if (bytes.size() < input.size()) {
        check_name(input.substr(bytes.size() + 1));
    }

    const fs::path file = work_directory() / "store.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    vonu::shell::plugins::StoreOptions options;
    options.auto_save = std::nullopt;
    auto store = vonu::shell::plugins::Store::open(file, "fuzz", options);
    if (!store) {
        return 0;
    }
    const auto before = (*store)->entries();
    (void)(*store)->keys();
    (void)(*store)->values();
    auto saved = (*store)->save();
    check(saved.has_value(), "an opened store does not save", saved ? "" : saved.error().message);
    auto reloaded = (*store)->reload();
    check(reloaded.has_value(), "a saved store does not reload", reloaded ? "" : reloaded.error().message);
    check((*store)->entries() == before, "a store's content changed through save and reload");
    return 0;
}
