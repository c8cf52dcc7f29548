// resolve_access: resolves the access profile against the permission manifests at build time
// and writes the constant tables as C++ source.
//
//   resolve_access --profile <file> --output <file> [--setting NAME=VALUE]... <manifest>...
//
// Any fault in the data (a dangling reference, a malformed name, a setting that is missing)
// stops the build with a message naming the file; nothing is written then.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "emit.hpp"
#include "json_file.hpp"
#include "manifests.hpp"
#include "resolve.hpp"

namespace {

using namespace vonu::tools::resolve_access;

struct Options {
    std::string profile;
    std::string output;
    Settings settings;
    std::vector<std::string> manifests;
};

Options parse_options(int argc, char** argv) {
    Options options;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--profile" && has_value) {
            options.profile = args[++i];
        } else if (arg == "--output" && has_value) {
            options.output = args[++i];
        } else if (arg == "--setting" && has_value) {
            const std::string_view setting = args[++i];
            const auto equals = setting.find('=');
            if (equals == std::string_view::npos || equals == 0) {
                throw DataError("--setting wants NAME=VALUE, got \"" + std::string(setting) + "\"");
            }
            options.settings[std::string(setting.substr(0, equals))] =
                std::string(setting.substr(equals + 1));
        } else if (arg.starts_with("--")) {
            throw DataError("unknown option " + std::string(arg));
        } else {
            options.manifests.emplace_back(arg);
        }
    }
    if (options.profile.empty() || options.output.empty() || options.manifests.empty()) {
        throw DataError("usage: resolve_access --profile <file> --output <file> [--setting NAME=VALUE]... "
                        "<manifest>...");
    }
    return options;
}

// Written beside the target and renamed over it, so that a failed run never leaves half a file
// that a later build would take for finished.
void write_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            throw DataError(temporary + ": cannot be written");
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        throw DataError(path + ": cannot be replaced: " + error.message());
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        const Manifests manifests = load_manifests(options.manifests);
        const Resolved resolved =
            resolve_profile(read_json_file(options.profile), manifests, options.settings, options.profile);
        write_file(options.output, emit_source(manifests, resolved));
        return 0;
    } catch (const DataError& e) {
        std::cerr << "resolve_access: error: " << e.what() << '\n';
    } catch (const std::exception& e) {
        std::cerr << "resolve_access: internal error: " << e.what() << '\n';
    }
    return 1;
}
