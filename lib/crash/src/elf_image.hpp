// Reading the build id and extent of an ELF object that is mapped into this process. Only plain
// memory reads: safe inside a signal handler.
#pragma once

#include <link.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vonu::crash {

struct ElfImage {
    std::uintptr_t image_addr = 0; // where the first loaded segment (the ELF header) is mapped
    std::uint64_t image_size = 0;  // from there to the end of the last loaded segment
    std::array<std::uint8_t, 64> build_id{};
    std::size_t build_id_size = 0;
};

// The object whose program headers are `phdrs` (`count` of them), loaded `bias` bytes from its
// link-time addresses. Notes are read only where they lie inside [readable_begin, readable_end).
// False when it has no loaded segment.
bool describe_loaded_elf(std::uintptr_t bias, const ElfW(Phdr) * phdrs, std::size_t count,
                         std::uintptr_t readable_begin, std::uintptr_t readable_end, ElfImage& out) noexcept;

// The object whose file starts at `start`, with [start, readable_end) known to be readable (a
// mapping of file offset 0). False when no ELF header of this machine's class is there.
bool describe_mapped_elf(std::uintptr_t start, std::uintptr_t readable_end, ElfImage& out) noexcept;

} // namespace vonu::crash
