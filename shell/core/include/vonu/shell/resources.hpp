// The resource table: objects the page made through the bridge (images, menus, trays), held by
// the shell under numeric ids until the page closes them.
//
// Threading: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "vonu/shell/error.hpp"

namespace vonu::shell {

class ResourceTable {
public:
    template <class T>
    std::uint64_t add(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        const auto id = m_next++;
        m_entries.emplace(id, Entry{std::type_index(typeid(T)), std::move(value)});
        return id;
    }

    // The resource under `id` when it exists and is a T.
    template <class T>
    Result<std::shared_ptr<T>> get(std::uint64_t id) const {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end()) {
            return fail("resource id " + std::to_string(id) + " does not exist");
        }
        if (it->second.type != std::type_index(typeid(T))) {
            return fail("resource id " + std::to_string(id) + " is of another kind");
        }
        return std::static_pointer_cast<T>(it->second.value);
    }

    Result<> close(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        if (m_entries.erase(id) == 0) {
            return fail("resource id " + std::to_string(id) + " does not exist");
        }
        return {};
    }

    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_next = 1;
};

} // namespace vonu::shell
