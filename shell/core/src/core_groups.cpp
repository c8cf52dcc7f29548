// The "path", "app", "resources" and "image" command groups.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app_state.hpp"
#include "core_resources.hpp"
#include "vonu/shell/core_plugins.hpp"
#include "vonu/shell/paths.hpp"
#include "vonu/shell/resources.hpp"

namespace vonu::shell {
namespace {

// The version of this shell framework, reported by "plugin:app|shell_version".
constexpr std::string_view shell_framework_version = "0.1.0";

// Returns the value only when the key exists and holds a JSON string; a number or null counts as
// absent.
std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Only non-negative integers pass; a negative number, a fraction or a numeric string counts as
// absent.
std::optional<std::uint64_t> id_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

// Turns a path result into the call's answer: an error becomes the rejection, and a value is
// resolved as a JSON string.
void answer(Invocation& call, Result<std::string> value) {
    if (!value) {
        return call.reject(value.error());
    }
    call.resolve(nlohmann::json(*value));
}

class PathPlugin final : public Plugin {
public:
    std::string_view name() const override { return "path"; }
    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& args = call.args();
        auto bad = [&](const char* key, const char* what) {
            call.reject(nlohmann::json(invalid_args_message(call.command(), key, what)));
        };
        if (command == "resolve_directory") {
            auto directory = id_arg(args, "directory");
            // The number is cast straight to paths::BaseDirectory, so only 1 to 23 are let
            // through.
            if (!directory || *directory < 1 || *directory > 23) {
                return bad("directory", "expected a base directory number from 1 to 23");
            }
            auto base = paths::resolve_directory(static_cast<paths::BaseDirectory>(*directory),
                                                 app.context().config.identifier);
            if (!base) {
                return call.reject(base.error());
            }
            auto path = string_arg(args, "path");
            // A non-empty "path" is joined under the base directory; otherwise the base itself is
            // returned.
            return call.resolve(nlohmann::json(path && !path->empty() ? paths::join({*base, *path}) : *base));
        }
        if (command == "resolve" || command == "join") {
            auto it = args.find("paths");
            // Every element must be a string; an empty list passes.
            if (it == args.end() || !it->is_array() || !std::ranges::all_of(*it, [](const auto& v) { return v.is_string(); })) {
                return bad("paths", "expected a list of paths");
            }
            std::vector<std::string> parts = it->get<std::vector<std::string>>();
            if (command == "join") {
                return call.resolve(nlohmann::json(paths::join(parts)));
            }
            char cwd[4096];
            // If the working directory cannot be read, for example because it is longer than the
            // 4096-byte buffer, paths are resolved against "/".
            const std::string here = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
            return call.resolve(nlohmann::json(paths::resolve(parts, here)));
        }
        // All the remaining commands need a string "path", so it is checked once here. An unknown
        // command without a path is therefore refused for the path, not as unknown.
        auto path = string_arg(args, "path");
        if (!path) {
            return bad("path", "expected a path");
        }
        if (command == "normalize") {
            return call.resolve(nlohmann::json(paths::normalize(*path)));
        }
        if (command == "dirname") {
            return answer(call, paths::dirname(*path));
        }
        if (command == "extname") {
            return answer(call, paths::extname(*path));
        }
        if (command == "basename") {
            auto ext = string_arg(args, "ext");
            // "ext" is passed on only when it is given as a string.
            return answer(call, paths::basename(*path, ext ? std::optional<std::string_view>(*ext) : std::nullopt));
        }
        if (command == "is_absolute") {
            return call.resolve(nlohmann::json(paths::is_absolute(*path)));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }
};

// Answers questions about the package and config from the app context; none of its commands change
// any state.
class AppPlugin final : public Plugin {
public:
    std::string_view name() const override { return "app"; }
    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& context = app.context();
        if (command == "version") {
            return call.resolve(nlohmann::json(context.package.version.to_string()));
        }
        if (command == "name") {
            return call.resolve(nlohmann::json(context.package.name));
        }
        if (command == "identifier") {
            return call.resolve(nlohmann::json(context.config.identifier));
        }
        if (command == "bundle_type") {
            // Filled in by packaging; a plain build is not a package.
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "shell_version") {
            return call.resolve(nlohmann::json(shell_framework_version));
        }
        // Both commands only check that a non-empty event name is given, then resolve with null.
        if (command == "register_listener" || command == "remove_listener") {
            auto event = string_arg(call.args(), "event");
            if (!event || event->empty()) {
                return call.reject(
                    nlohmann::json(invalid_args_message(call.command(), "event", "expected an event name")));
            }
            // Application-level events are delivered through the event group; nothing to keep here.
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }
};

using detail::RgbaImage;

// Image files the page names are read whole into memory and decoded; these bounds keep a huge or
// endless file (a device, a pipe) or a small file that decodes to a huge picture from taking the
// process's memory.
constexpr std::size_t max_image_file_bytes = std::size_t{32} << 20;
// A side may be at most 16384 pixels and the picture at most 64 Mi pixels (67,108,864). So 8192 x
// 8192 passes, 16384 x 16384 does not, and the RGBA buffer stays within 256 MiB.
constexpr std::uint64_t max_image_side = 16384;
constexpr std::uint64_t max_image_pixels = std::uint64_t{64} << 20;

// Decodes PNG bytes into tightly packed 8-bit RGBA with libpng's simplified API. The header is
// read first, and the size is checked before any pixel buffer is allocated; only then are the
// pixels decoded.
Result<RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        return fail(std::string("the image is not a PNG image: ") + image.message);
    }
    // The product is taken in 64 bits, so a large width times height cannot wrap around before the
    // comparison.
    if (image.width > max_image_side || image.height > max_image_side ||
        std::uint64_t{image.width} * image.height > max_image_pixels) {
        // The header read left libpng state behind, and it is freed here because finish_read will
        // not be called.
        png_image_free(&image);
        return fail("the image is too large: " + std::to_string(image.width) + " x " +
                    std::to_string(image.height) + " pixels");
    }
    // With RGBA output and a row stride of 0, PNG_IMAGE_SIZE is width x height x 4 bytes; for
    // example, 3 x 2 gives 24.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage decoded{.rgba = std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), .width = image.width,
                      .height = image.height};
    if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
        return fail(std::string("the PNG image is damaged: ") + image.message);
    }
    return decoded;
}

// Reads an image file the page names: regular files only (no devices, pipes or folders), at most
// max_image_file_bytes. Opening does not wait on a pipe that has no writer.
Result<std::vector<std::uint8_t>> read_image_file(const std::string& path) {
    const auto refused = [&](const std::string& why) { return fail("cannot read the image file " + path + ": " + why); };
    // c_str() would end the path at the NUL and open a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        return refused("the path holds a NUL character");
    }
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. O_CLOEXEC keeps the
    // descriptor out of child processes, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return refused(std::strerror(errno));
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    // The checks use fstat on the opened descriptor, so they apply to the very file that is then
    // read.
    if (::fstat(fd, &info) != 0) {
        return refused(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return refused(S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file");
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_image_file_bytes) {
        return refused("it is larger than 32 MiB");
    }
    // The buffer starts at the size fstat reported and grows only if the file turns out to hold
    // more.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // The file may grow while it is read: one byte past the limit is enough to refuse it.
    while (true) {
        // Take a file of exactly 32 MiB: the buffer fills, grows to the limit plus one byte, the
        // next read returns 0, and the file is kept. Had the file grown, that extra byte would
        // fill the buffer and the next pass would refuse it.
        if (filled == bytes.size()) {
            if (bytes.size() > max_image_file_bytes) {
                return refused("it is larger than 32 MiB");
            }
            bytes.resize(std::min(bytes.size() + 65536, max_image_file_bytes + 1));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return refused(std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    // Trims the growth margin, or the unread tail if the file shrank.
    bytes.resize(filled);
    return bytes;
}

// A raw binary body is the value whatever the key. Otherwise the key must name a JSON array of
// integers from 0 to 255, so [0, 255] passes while [0, 256] or [1.5] gives nullopt.
std::optional<std::vector<std::uint8_t>> bytes_arg(const Invocation& call, const char* key) {
    if (call.has_raw_body()) {
        return std::get<std::vector<std::uint8_t>>(call.body());
    }
    auto it = call.args().find(key);
    if (it == call.args().end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(it->size());
    for (const auto& value : *it) {
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) {
            return std::nullopt;
        }
        bytes.push_back(value.get<std::uint8_t>());
    }
    return bytes;
}

// Builds RGBA images from pixels, PNG bytes or a PNG file, keeps them in the shared resource table
// and answers with their id. The "rgba" and "size" commands read an image back by that id.
class ImagePlugin final : public Plugin {
public:
    explicit ImagePlugin(std::shared_ptr<ResourceTable> resources) : m_resources(std::move(resources)) {}
    std::string_view name() const override { return "image"; }
    void invoke(AppHandle app, Invocation call) override {
        const auto command = call.command_name();
        const auto& args = call.args();
        auto bad = [&](const char* key, const char* what) {
            call.reject(nlohmann::json(invalid_args_message(call.command(), key, what)));
        };
        // The image is stored in the table as a shared_ptr, and the page receives only its id.
        auto keep = [&](Result<RgbaImage> image) {
            if (!image) {
                return call.reject(image.error());
            }
            call.resolve(nlohmann::json(m_resources->add(std::make_shared<RgbaImage>(std::move(*image)))));
        };
        if (command == "new") {
            auto rgba = bytes_arg(call, "rgba");
            auto width = id_arg(args, "width");
            auto height = id_arg(args, "height");
            if (!rgba) {
                return bad("rgba", "expected the pixels as a list of bytes");
            }
            // Zero, missing or oversized sides are all reported under "width".
            if (!width || !height || *width == 0 || *height == 0 || *width > 16384 || *height > 16384) {
                return bad("width", "expected a width and a height between 1 and 16384");
            }
            // The byte count must match exactly; for example, 2 x 3 needs 24 bytes. With both
            // sides at most 16384, the product cannot overflow.
            if (rgba->size() != *width * *height * 4) {
                return bad("rgba", "expected width x height x 4 bytes");
            }
            return keep(RgbaImage{.rgba = std::move(*rgba), .width = static_cast<std::uint32_t>(*width),
                                  .height = static_cast<std::uint32_t>(*height)});
        }
        if (command == "from_bytes") {
            auto bytes = bytes_arg(call, "bytes");
            if (!bytes) {
                return bad("bytes", "expected the image file as a list of bytes");
            }
            return keep(decode_png(*bytes));
        }
        if (command == "from_path") {
            auto path = string_arg(args, "path");
            if (!path) {
                return bad("path", "expected a path");
            }
            // Reading and decoding take their time; the main loop (and with it every window) must
            // not wait for them.
            app.spawn([resources = m_resources, call = std::move(call), path = std::move(*path)]() mutable {
                // The task owns the moved call and a copy of the table pointer, so it can answer
                // the page after invoke has returned.
                auto bytes = read_image_file(path);
                if (!bytes) {
                    return call.reject(bytes.error());
                }
                auto image = decode_png(*bytes);
                if (!image) {
                    return call.reject(image.error());
                }
                call.resolve(nlohmann::json(resources->add(std::make_shared<RgbaImage>(std::move(*image)))));
            });
            // The call was moved into the task, which answers it, so nothing here may use call.
            return;
        }
        auto rid = id_arg(args, "rid");
        if (!rid) {
            return bad("rid", "expected an image id");
        }
        // A failed lookup is passed on as the rejection.
        auto image = m_resources->get<RgbaImage>(*rid);
        if (!image) {
            return call.reject(image.error());
        }
        if (command == "rgba") {
            return call.resolve((*image)->rgba);
        }
        if (command == "size") {
            return call.resolve(nlohmann::json{{"width", (*image)->width}, {"height", (*image)->height}});
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    std::shared_ptr<ResourceTable> m_resources;
};

// Frees entries of the shared resource table by id; "close" is its only command.
class ResourcesPlugin final : public Plugin {
public:
    explicit ResourcesPlugin(std::shared_ptr<ResourceTable> resources) : m_resources(std::move(resources)) {}
    std::string_view name() const override { return "resources"; }
    void invoke(AppHandle /*app*/, Invocation call) override {
        if (call.command_name() != "close") {
            return call.reject(nlohmann::json("unknown command " + call.command()));
        }
        auto rid = id_arg(call.args(), "rid");
        if (!rid) {
            return call.reject(nlohmann::json(invalid_args_message(call.command(), "rid", "expected a resource id")));
        }
        // A failed close is passed on as the rejection.
        if (auto closed = m_resources->close(*rid); !closed) {
            return call.reject(closed.error());
        }
        call.resolve(nlohmann::json(nullptr));
    }

private:
    std::shared_ptr<ResourceTable> m_resources;
};

} // namespace

// The image and resources groups get the same table, so an id handed out by the image group is the
// one the resources group's close drops.
std::vector<std::unique_ptr<Plugin>> make_core_command_groups(std::shared_ptr<ResourceTable> resources) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<PathPlugin>());
    plugins.push_back(std::make_unique<AppPlugin>());
    plugins.push_back(std::make_unique<ImagePlugin>(resources));
    plugins.push_back(std::make_unique<ResourcesPlugin>(resources));
    return plugins;
}

} // namespace vonu::shell
