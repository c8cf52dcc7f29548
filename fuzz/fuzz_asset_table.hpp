#pragma once

#include <vonu/shell/assets/embedded_asset_table.hpp>

namespace vonu::fuzz {

// The table the embedding tool makes of the asset tests' fixture page when the fuzz targets build.
[[nodiscard]] const shell::assets::EmbeddedAssetTable& fixture_asset_table() noexcept;

} // namespace vonu::fuzz
