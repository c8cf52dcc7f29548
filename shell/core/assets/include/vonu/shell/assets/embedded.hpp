#pragma once

#include <vonu/shell/assets/embedded_asset_table.hpp>

namespace vonu::shell::assets {

// The built page compiled into this program (library vonu_embedded_assets, generated from the
// page's build output when the program is built). Constant data: no start-up cost, any thread.
[[nodiscard]] const EmbeddedAssetTable& embedded_asset_table() noexcept;

} // namespace vonu::shell::assets
