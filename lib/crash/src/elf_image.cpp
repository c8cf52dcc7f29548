/*
 * Finds where an ELF object lies in this process's memory and copies its GNU build id, reading
 * only memory that is already mapped. describe_mapped_elf checks for an ELF header at the start of
 * a file mapping. It takes the load bias from the first loadable segment and passes the program
 * headers to describe_loaded_elf. That function spans the loadable segments to get the extent. It
 * then hands each readable note segment to find_build_id, which walks the notes and stops at the
 * first usable id.
 */
#include "elf_image.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace vonu::crash {
namespace {

// Segment starts are rounded down with this mask to 4096-byte page boundaries.
constexpr std::uintptr_t page_mask = 4096 - 1;

std::uintptr_t align_up(std::uintptr_t value, std::uintptr_t alignment) noexcept {
    // Rounds up to a multiple of alignment, e.g. 13 with alignment 4 gives 16; alignments of 0 or
    // 1 leave the value as it is.
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

bool inside(std::uintptr_t begin, std::uintptr_t size, std::uintptr_t readable_begin,
            std::uintptr_t readable_end) noexcept {
    // Checked by subtracting from readable_end, so begin + size is never computed; a block that
    // ends exactly at readable_end counts as inside.
    return begin >= readable_begin && begin <= readable_end && size <= readable_end - begin;
}

// Copies the GNU build id out of one note segment, when it has one.
bool find_build_id(std::uintptr_t notes, std::uintptr_t size, std::uintptr_t alignment,
                   ElfImage& out) noexcept {
    // Note entries are padded to 8 bytes only when the segment's alignment is 8; any other
    // alignment uses 4.
    const std::uintptr_t step = alignment == 8 ? 8 : 4;
    std::uintptr_t at = 0;
    while (size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header{};
        std::memcpy(&header, reinterpret_cast<const void*>(notes + at), sizeof header);
        const std::uintptr_t name_at = at + sizeof header;
        const std::uintptr_t desc_at = align_up(name_at + header.n_namesz, step);
        const std::uintptr_t next = align_up(desc_at + header.n_descsz, step);
        // Stops on a name, descriptor or padded end that runs past the segment, and on an entry
        // that does not move forward, so the walk always ends inside the segment.
        if (header.n_namesz > size || header.n_descsz > size || next > size || next <= at) {
            return false;
        }
        // A name size of 4 covers "GNU" plus its NUL; an id longer than the 64-byte buffer is
        // passed over and the walk goes on.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(reinterpret_cast<const void*>(notes + name_at), "GNU", 4) == 0 &&
            header.n_descsz > 0 && header.n_descsz <= out.build_id.size()) {
            std::memcpy(out.build_id.data(), reinterpret_cast<const void*>(notes + desc_at), header.n_descsz);
            out.build_id_size = header.n_descsz;
            return true;
        }
        at = next;
    }
    return false;
}

} // namespace

bool describe_loaded_elf(std::uintptr_t bias, const ElfW(Phdr) * phdrs, std::size_t count,
                         std::uintptr_t readable_begin, std::uintptr_t readable_end, ElfImage& out) noexcept {
    bool have_load = false;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ElfW(Phdr)& segment = phdrs[i];
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        // Example: p_vaddr 0x1234 with p_memsz 0x100 spans 0x1000 to 0x1334.
        const std::uintptr_t begin = segment.p_vaddr & ~page_mask;
        const std::uintptr_t end = segment.p_vaddr + segment.p_memsz;
        low = have_load ? std::min(low, begin) : begin;
        high = have_load ? std::max(high, end) : end;
        have_load = true;
    }
    if (!have_load) {
        return false;
    }
    // With loads spanning 0x0-0x2000 and 0x3000-0x3500, image_addr is bias and image_size is
    // 0x3500.
    out.image_addr = bias + low;
    out.image_size = high - low;
    // Cleared first, so a caller sees 0 when no note yields an id.
    out.build_id_size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ElfW(Phdr)& segment = phdrs[i];
        const std::uintptr_t notes = bias + segment.p_vaddr;
        // Note addresses are link-time addresses moved by bias; only p_filesz bytes are read, and
        // only when they lie in the readable range.
        if (segment.p_type == PT_NOTE && inside(notes, segment.p_filesz, readable_begin, readable_end) &&
            find_build_id(notes, segment.p_filesz, segment.p_align, out)) {
            break;
        }
    }
    return true;
}

bool describe_mapped_elf(std::uintptr_t start, std::uintptr_t readable_end, ElfImage& out) noexcept {
    ElfW(Ehdr) header{};
    // Checked before the copy so the header read stays within [start, readable_end).
    if (readable_end < start || readable_end - start < sizeof header) {
        return false;
    }
    std::memcpy(&header, reinterpret_cast<const void*>(start), sizeof header);
#if __ELF_NATIVE_CLASS == 64
    constexpr unsigned char native_class = ELFCLASS64;
#else
    constexpr unsigned char native_class = ELFCLASS32;
#endif
    // Rejects a missing magic, a class other than this build's, an unexpected program header entry
    // size, an empty table, or a table that is not wholly readable.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != native_class ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 ||
        !inside(start + header.e_phoff, std::uintptr_t{header.e_phnum} * sizeof(ElfW(Phdr)), start,
                readable_end)) {
        return false;
    }
    const auto* phdrs = reinterpret_cast<const ElfW(Phdr)*>(start + header.e_phoff);
    // The mapping of file offset 0 holds the segment that starts the file; its page-aligned
    // address is where `start` lies.
    std::uintptr_t first_load = 0;
    bool found = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        if (phdrs[i].p_type == PT_LOAD) {
            first_load = phdrs[i].p_vaddr & ~page_mask;
            found = true;
            break;
        }
    }
    if (!found) {
        return false;
    }
    // Example: a file mapped at 0x7f0000001000 whose first load starts at link address 0x1000 gets
    // bias 0x7f0000000000.
    return describe_loaded_elf(start - first_load, phdrs, header.e_phnum, start, readable_end, out);
}

} // namespace vonu::crash
