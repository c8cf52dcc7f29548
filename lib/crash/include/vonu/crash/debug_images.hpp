// The loaded ELF objects that stack frames point into, with the build ids that let the ingest side
// find their debug files.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include "vonu/crash/event.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vonu::crash {

// Lower-case hexadecimal digits of the build id, as it stands in the note.
std::string code_id_from_build_id(std::span<const std::uint8_t> build_id);
// The build id in GUID form: its first 16 bytes (zero-padded), the first three fields byte-swapped
// from the little-endian order of the object to the big-endian order of a GUID, 8-4-4-4-12.
std::string debug_id_from_build_id(std::span<const std::uint8_t> build_id);

// The objects loaded in this process that hold at least one of `frames`' addresses. Objects without
// a build id are left out (nothing could be looked up for them).
std::vector<DebugImage> loaded_images_for(const std::vector<Frame>& frames);

} // namespace vonu::crash
