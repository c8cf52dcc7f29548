// A plugin whose commands are not built yet: it takes its place in the chain with its settings
// and answers every page call with "unknown command".
#pragma once

#include <string>

#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins::detail {

template <class Options>
class PendingPlugin final : public Plugin {
public:
    PendingPlugin(std::string name, Options options) : m_name(std::move(name)), m_options(std::move(options)) {}
    std::string_view name() const override { return m_name; }
    const Options& options() const { return m_options; }

private:
    std::string m_name;
    Options m_options;
};

struct NoOptions {};

} // namespace vonu::shell::plugins::detail
