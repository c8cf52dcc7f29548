/*
 * Describes the ELF objects loaded in this process as debug images and derives their code and
 * debug ids from build ids. loaded_images_for walks the loader's list with dl_iterate_phdr.
 * collect_object keeps each object that has a build id and an absolute path; the unnamed main
 * program uses executable_path instead. Only objects whose address range holds some frame's
 * instruction address are returned.
 */
#include "vonu/crash/debug_images.hpp"

#include "elf_image.hpp"
#include "vonu/crash/stacktrace.hpp"

#include <link.h>

#include <algorithm>
#include <array>

namespace vonu::crash {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

struct Collected {
    DebugImage image;
    std::uintptr_t end = 0;
};

// Always returns 0, so the iteration goes on through every object; an object named by something
// other than an absolute path is skipped.
extern "C" int collect_object(dl_phdr_info* info, std::size_t /*size*/, void* data) {
    auto& images = *static_cast<std::vector<Collected>*>(data);
    ElfImage elf;
    // The loader has mapped every segment of the objects it lists: all of them are readable.
    if (!describe_loaded_elf(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, 0, UINTPTR_MAX, elf) ||
        elf.build_id_size == 0) {
        return 0;
    }
    std::string file;
    if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
        file = info->dlpi_name;
    } else if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
        // The main program is listed without a name; the kernel's vDSO has a name of its own.
        if (executable_path().empty()) {
            return 0;
        }
        file = executable_path();
    } else {
        return 0;
    }
    const std::span<const std::uint8_t> build_id(elf.build_id.data(), elf.build_id_size);
    images.push_back(Collected{
        .image =
            DebugImage{
                .code_file = std::move(file),
                .code_id = code_id_from_build_id(build_id),
                .debug_id = debug_id_from_build_id(build_id),
                .image_addr = elf.image_addr,
                .image_size = elf.image_size,
            },
        .end = elf.image_addr + elf.image_size,
    });
    return 0;
}

} // namespace

// Writes lowercase hex, two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
std::string code_id_from_build_id(std::span<const std::uint8_t> build_id) {
    std::string text;
    text.reserve(build_id.size() * 2);
    for (const std::uint8_t byte : build_id) {
        text += hex_digits[byte >> 4U];
        text += hex_digits[byte & 0x0FU];
    }
    return text;
}

// Takes the first 16 bytes, zero-padded when shorter, reverses the first three groups (4, 2 and 2
// bytes), then formats 8-4-4-4-12. Bytes 00 through 0f give
// "03020100-0504-0706-0809-0a0b0c0d0e0f".
std::string debug_id_from_build_id(std::span<const std::uint8_t> build_id) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(build_id.begin(), std::min(build_id.size(), bytes.size()), bytes.begin());
    std::reverse(bytes.begin(), bytes.begin() + 4);
    std::reverse(bytes.begin() + 4, bytes.begin() + 6);
    std::reverse(bytes.begin() + 6, bytes.begin() + 8);
    const std::string plain = code_id_from_build_id(bytes);
    return plain.substr(0, 8) + '-' + plain.substr(8, 4) + '-' + plain.substr(12, 4) + '-' +
           plain.substr(16, 4) + '-' + plain.substr(20);
}

std::vector<DebugImage> loaded_images_for(const std::vector<Frame>& frames) {
    std::vector<Collected> loaded;
    ::dl_iterate_phdr(collect_object, &loaded);
    std::vector<DebugImage> used;
    for (auto& object : loaded) {
        const bool holds_a_frame = std::any_of(frames.begin(), frames.end(), [&](const Frame& frame) {
            // The end is exclusive, so an address exactly at image_addr + image_size belongs to no
            // image here.
            return frame.instruction_addr >= object.image.image_addr && frame.instruction_addr < object.end;
        });
        if (holds_a_frame) {
            used.push_back(std::move(object.image));
        }
    }
    return used;
}

} // namespace vonu::crash
