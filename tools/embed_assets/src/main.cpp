// Turns the page's build output into a C++ source file that defines the embedded asset table.
//
// usage: vonu_embed_assets [--function NAME] [--include HEADER] DIRECTORY OUTPUT.cpp
//
// The output is rewritten only when its contents change, so an unchanged page does not make the
// build recompile the (large) generated file.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <vonu/tools/embed_assets/asset_table.hpp>

#include "read_file.hpp"
#include "text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* usage =
    "usage: vonu_embed_assets [--function NAME] [--include HEADER] DIRECTORY OUTPUT.cpp\n";

// Returns true without touching the file when it already holds exactly these bytes, which keeps
// its timestamp. A missing or unreadable file reads as nullopt, compares unequal and is written.
// New contents go to "<path>.tmp" and are renamed over the target, so a failed write leaves the
// old file in place. A failure to create the directories shows up as the temporary file failing to
// flush.
bool write_if_changed(const fs::path& path, const std::string& contents) {
    if (vonu::tools::embed_assets::read_whole_file(path) == contents) {
        return true;
    }
    std::error_code error;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), error);
    }
    const fs::path temporary = vonu::tools::embed_assets::concat(path.string(), ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        if (!out.flush()) {
            return false;
        }
    }
    fs::rename(temporary, path, error);
    return !error;
}

int run(const std::vector<std::string>& args) {
    std::string function = "vonu::shell::assets::embedded_asset_table";
    std::string header = "vonu/shell/assets/embedded.hpp";
    std::vector<std::string> positional;
    // Options may appear anywhere among the positional arguments. A "--function" or "--include"
    // with no value after it falls to the "--" branch and is a usage error with status 2.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--function" || args[i] == "--include") && i + 1 < args.size()) {
            (args[i] == "--function" ? function : header) = args[i + 1];
            ++i;
        } else if (args[i].starts_with("--")) {
            std::fputs(usage, stderr);
            return 2;
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) {
        std::fputs(usage, stderr);
        return 2;
    }

    // Data and write failures exit with status 1, bad usage with 2, and success with 0.
    auto table = vonu::tools::embed_assets::collect_directory(positional[0]);
    if (!table) {
        std::fprintf(stderr, "vonu_embed_assets: %s\n", table.error().c_str());
        return 1;
    }
    const std::string source = vonu::tools::embed_assets::render_table_source(*table, function, header);
    if (!write_if_changed(positional[1], source)) {
        std::fprintf(stderr, "vonu_embed_assets: cannot write %s\n", positional[1].c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vonu_embed_assets: %s\n", e.what());
        return 1;
    }
}
