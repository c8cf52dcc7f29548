#pragma once

#include <vonu/shell/assets/embedded_asset_table.hpp>

namespace vonu::shell::assets::testing {

// The table that vonu_embed_assets generates from tests/unit/assets/fixture when the tests build.
[[nodiscard]] const EmbeddedAssetTable& fixture_asset_table() noexcept;

} // namespace vonu::shell::assets::testing
