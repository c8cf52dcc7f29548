#pragma once

#include "vonu/shell/app.hpp"

namespace vonu::app {

// The one update check of a start, run on the async runtime: when the updater cannot be built it
// reports "updater unavailable: " and the error to crash reporting; a failed check, and no update,
// end it silently. An offered update is downloaded, verified and installed for the next start;
// why it was not installed (or that it was) goes to the standard error. Nothing is shown and no
// event is sent.
void check_for_updates(shell::AppHandle app);

} // namespace vonu::app
