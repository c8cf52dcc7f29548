// Persistent key-value stores for the page and the shell: one JSON object per file in the app's
// data directory, written atomically and, unless the page says otherwise, shortly after each
// change and at exit.
#include "vonu/shell/plugins/store.hpp"

#include <condition_variable>
#include <thread>

#include "vonu/shell/dispatch.hpp"
#include "vonu/shell/plugins/plugins.hpp"

namespace vonu::shell::plugins {

// ---------------------------------------------------------------------------------------------
// Store

Store::Store(std::filesystem::path base, std::filesystem::path relative, std::string name, StoreOptions options)
    : m_base(std::move(base)), m_relative(std::move(relative)), m_file(m_base / m_relative), m_name(std::move(name)),
      m_options(std::move(options)) {}

// The path is split into a base folder and a bare file name, and the second overload does the
// rest. A name with no folder, such as "settings.json", gets the base "." and is looked up in the
// current directory.
Result<std::shared_ptr<Store>> Store::open(std::filesystem::path file, std::string name,
                                           StoreOptions options) {
    std::filesystem::path base = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    return open(std::move(base), file.filename(), std::move(name), std::move(options));
}

// Builds the store, removes leftover temporaries, then starts from the defaults and lays the
// file's top-level keys over them. For example, defaults {"a":1,"b":2} and a file holding {"b":3}
// give {"a":1,"b":3}. The merge is one level deep, so a nested object in the file replaces the
// default's object whole.
Result<std::shared_ptr<Store>> Store::open(std::filesystem::path base, std::filesystem::path relative,
                                           std::string name, StoreOptions options) {
    if (!options.defaults.is_object()) {
        return fail("the defaults of store `" + name + "` must be a JSON object");
    }
    std::shared_ptr<Store> store(
        new Store(std::move(base), std::move(relative), std::move(name), std::move(options)));
    // Runs even with create_new, since a failed write can leave a temporary whether or not the
    // file is read.
    store->remove_abandoned_temporaries();
    store->m_data = store->m_options.defaults;
    // With create_new the existing file is neither read nor checked, and the first save overwrites
    // it.
    if (!store->m_options.create_new) {
        auto content = store->read_file();
        // A corrupt file fails the open instead of falling back to the defaults, so a later save
        // cannot overwrite it.
        if (!content) {
            return std::unexpected(content.error());
        }
        // Null means neither the file nor its folder exists, and the store keeps exactly the
        // defaults.
        if (!content->is_null()) {
            for (auto& [key, value] : content->items()) {
                store->m_data[key] = std::move(value);
            }
        }
    }
    return store;
}

// A writer killed between creating its temporary file and renaming it leaves the temporary behind.
// The one running instance is the only writer of its stores, so at open nothing else can be
// writing them.
void Store::remove_abandoned_temporaries() const {
    // For a relative path "prefs/app.json" the prefix is ".app.json." (10 characters), so a
    // temporary such as ".app.json.Ab3xY9" has 16. Only the store's own folder is searched.
    const std::string prefix = "." + m_relative.filename().string() + ".";
    // The write's temporary name: the prefix and six random characters.
    remove_files_beneath(m_base, m_relative.parent_path(), [&](std::string_view name) {
        // The exact length keeps other dot files that merely start with the prefix.
        // remove_files_beneath also skips anything that is not a regular file.
        return name.size() == prefix.size() + 6 && name.starts_with(prefix);
    });
}

// The file's object, or null when there is no file.
Result<nlohmann::json> Store::read_file() const {
    // Gives an empty optional when the file or one of its folders is missing, and an empty string
    // for an empty file.
    auto text = read_file_beneath(m_base, m_relative);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return nlohmann::json(nullptr);
    }
    // Nesting the bridge would refuse is refused here too, before anything walks it.
    if (json_nests_deeper_than(**text, max_json_depth)) {
        return fail("store file " + m_file.string() + " is corrupt (nested too deeply); it was left unchanged");
    }
    // With exceptions off, bad input yields a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(**text, nullptr, false);
    if (parsed.is_discarded()) {
        return fail("store file " + m_file.string() + " is corrupt (not valid JSON); it was left unchanged");
    }
    // For example, a file holding the array [1,2] is valid JSON but is refused here.
    if (!parsed.is_object()) {
        return fail("store file " + m_file.string() +
                    " is corrupt (not a JSON object); it was left unchanged");
    }
    return parsed;
}

void Store::set_change_handler(ChangeHandler handler) {
    std::lock_guard lock(m_mutex);
    m_on_change = std::move(handler);
}

// The handler is copied under the lock and called after the lock is released. A handler can
// therefore call back into this store, for example to save, without deadlocking on m_mutex.
void Store::changed(const std::string& key, const std::optional<nlohmann::json>& value) const {
    ChangeHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_on_change;
    }
    if (handler) {
        handler(key, value);
    }
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_data.find(key); it != m_data.end()) {
        return *it;
    }
    return std::nullopt;
}

void Store::set(const std::string& key, nlohmann::json value) {
    {
        std::lock_guard lock(m_mutex);
        // The value is copied, not moved, because it is still passed to the change handler below.
        m_data[key] = value;
        m_dirty = true;
    }
    changed(key, value);
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_data.contains(key);
}

// A missing key returns false without marking the store dirty or notifying anyone.
bool Store::erase(const std::string& key) {
    {
        std::lock_guard lock(m_mutex);
        if (m_data.erase(key) == 0) {
            return false;
        }
        m_dirty = true;
    }
    changed(key, std::nullopt);
    return true;
}

void Store::clear() {
    {
        std::lock_guard lock(m_mutex);
        m_data = nlohmann::json::object();
        m_dirty = true;
    }
    // Whole-store changes carry an empty key and no value. The registry's handler still schedules
    // a save for them but emits no per-key event.
    changed({}, std::nullopt);
}

void Store::reset() {
    {
        std::lock_guard lock(m_mutex);
        // These are the defaults given at open, not the contents of the file.
        m_data = m_options.defaults;
        m_dirty = true;
    }
    changed({}, std::nullopt);
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> list;
    // nlohmann::json keeps object keys sorted, so keys(), values() and entries() all list in the
    // same order.
    for (const auto& [key, value] : m_data.items()) {
        list.push_back(key);
    }
    return list;
}

std::vector<nlohmann::json> Store::values() const {
    std::lock_guard lock(m_mutex);
    return std::vector<nlohmann::json>(m_data.begin(), m_data.end());
}

std::vector<std::pair<std::string, nlohmann::json>> Store::entries() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<std::string, nlohmann::json>> list;
    for (const auto& [key, value] : m_data.items()) {
        list.emplace_back(key, value);
    }
    return list;
}

std::size_t Store::length() const {
    std::lock_guard lock(m_mutex);
    return m_data.size();
}

// The file is read without the lock held. On failure the data in memory is left as it was.
Result<> Store::reload() {
    auto content = read_file();
    if (!content) {
        return std::unexpected(content.error());
    }
    {
        std::lock_guard lock(m_mutex);
        // The data is replaced by the file's object alone, with no defaults merged as open does.
        // When the file is absent it falls back to the defaults. Either way the data now matches
        // the disk, so dirty is cleared.
        m_data = content->is_null() ? m_options.defaults : std::move(*content);
        m_dirty = false;
    }
    changed({}, std::nullopt);
    return {};
}

Result<> Store::save() {
    // The lock is held across the write so two saves cannot land in the wrong order.
    std::lock_guard lock(m_mutex);
    // Written as two-space indented JSON with a trailing newline.
    const std::string text = m_data.dump(2) + "\n";
    if (auto written = write_file_beneath(m_base, m_relative, text, m_options.file_mode); !written) {
        // On failure m_dirty stays true, so a later change, save or the exit flush writes it
        // again.
        return written;
    }
    m_dirty = false;
    return {};
}

bool Store::dirty() const {
    std::lock_guard lock(m_mutex);
    return m_dirty;
}

// ---------------------------------------------------------------------------------------------
// The plugin

namespace {

using Clock = std::chrono::steady_clock;

// Writes stores a short while after their last change, on a thread of its own so that a burst
// of changes costs one write and no caller waits for the disk.
class DelayedSaver {
public:
    // m_thread is the last member declared, so the mutex, condition variable and map are already
    // built when work() starts.
    DelayedSaver() : m_thread([this] { work(); }) {}
    // The stop flag is set under the lock so the worker cannot miss it between its check and its
    // wait. Whatever was still pending after the join is written on the destroying thread.
    ~DelayedSaver() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
        flush();
    }
    DelayedSaver(const DelayedSaver&) = delete;
    DelayedSaver& operator=(const DelayedSaver&) = delete;

    // Rescheduling a store replaces its due time, so each change pushes the write back. With a 100
    // ms delay, changes at 0, 50 and 120 ms give one write at 220 ms. The map's shared_ptr keeps
    // the store alive until it is written.
    void schedule(const std::shared_ptr<Store>& store, std::chrono::milliseconds delay) {
        {
            std::lock_guard lock(m_mutex);
            m_due[store] = Clock::now() + delay;
        }
        m_wake.notify_all();
    }

    // Writes every store with a pending write now.
    void flush() {
        // Swapping empties the pending map under the lock, so the worker cannot write the same
        // stores as well. The saves then run without m_mutex held.
        std::map<std::shared_ptr<Store>, Clock::time_point> due;
        {
            std::lock_guard lock(m_mutex);
            due.swap(m_due);
        }
        for (const auto& [store, when] : due) {
            // A store already written by an explicit save since it was scheduled is skipped.
            if (store->dirty()) {
                (void)store->save();
            }
        }
    }

private:
    void work() {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_due.empty()) {
                // With nothing pending the worker sleeps until schedule or the destructor
                // notifies. A spurious wakeup just runs the loop again.
                m_wake.wait(lock);
                continue;
            }
            // The map is ordered by pointer, not by time, so the earliest deadline is found by a
            // linear scan.
            auto next = m_due.begin();
            for (auto it = m_due.begin(); it != m_due.end(); ++it) {
                if (it->second < next->second) {
                    next = it;
                }
            }
            if (Clock::now() < next->second) {
                // An early wakeup from schedule loops back to pick again, because a nearer
                // deadline may have been added.
                m_wake.wait_until(lock, next->second);
                continue;
            }
            auto store = next->first;
            m_due.erase(next);
            // The lock is released during the write so that schedule callers never wait on the
            // disk. The worker saves without checking dirty.
            lock.unlock();
            // A failed background write is retried by the next change, save or exit.
            (void)store->save();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::shared_ptr<Store>, Clock::time_point> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};

class StoreRegistry final : public StorePlugin {
public:
    StoreRegistry() = default;
    StoreRegistry(const StoreRegistry&) = delete;
    StoreRegistry& operator=(const StoreRegistry&) = delete;
    // Each change handler captures this. Clearing them stops a surviving store from reaching this
    // registry's saver and app state after it is gone.
    ~StoreRegistry() override {
        // Other plugins may hold stores longer than this registry lives.
        std::lock_guard lock(m_mutex);
        for (const auto& [rid, store] : m_stores) {
            store->set_change_handler(nullptr);
        }
    }

    std::string_view name() const override { return "store"; }

    Result<> setup(AppHandle app) override {
        std::lock_guard lock(m_mutex);
        // Only a weak reference to the app is kept; events are skipped once the app state is gone.
        m_app = app.state();
        // Every store path resolves against this directory, so loads rely on setup having run
        // first.
        m_directory = app_data_directory(app_identifier(app.context()));
        return {};
    }

    std::filesystem::path directory() const override {
        std::lock_guard lock(m_mutex);
        return m_directory;
    }

    // Shares load with the page. When the file is already loaded, the existing store is returned
    // and the new options are ignored.
    Result<std::shared_ptr<Store>> store(std::string_view name, StoreOptions options) override {
        auto loaded = load(name, std::move(options));
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        return loaded->second;
    }

    void on_run_event(AppHandle /*app*/, RunEvent& event) override {
        if (std::holds_alternative<Exit>(event)) {
            // Pending delayed writes go first. The loop then catches dirty stores that were never
            // scheduled, such as those with auto_save turned off.
            m_saver.flush();
            std::lock_guard lock(m_mutex);
            for (const auto& [rid, store] : m_stores) {
                if (store->dirty()) {
                    (void)store->save();
                }
            }
        }
    }

    void invoke(AppHandle /*app*/, Invocation call) override {
        const std::string command(call.command_name());
        const auto& args = call.args();
        auto bad = [&](std::string_view key, std::string_view reason) {
            call.reject(nlohmann::json(invalid_args_message(call.command(), key, reason)));
        };
        // Both commands take a path. get_store only looks up an already loaded store, never opens
        // one, and resolves null when there is none.
        if (command == "load" || command == "get_store") {
            auto path = args.find("path");
            if (path == args.end() || !path->is_string()) {
                return bad("path", "expected a string");
            }
            if (command == "get_store") {
                auto file = resolve(path->get<std::string>());
                if (!file) {
                    return call.reject(file.error());
                }
                auto rid = find_rid(*file);
                return call.resolve(rid ? nlohmann::json(*rid) : nlohmann::json(nullptr));
            }
            // Options are parsed even when the file is already loaded, in which case load returns
            // the existing store and drops them.
            auto options = load_options(args);
            if (!options) {
                return bad("options", options.error().message);
            }
            auto loaded = load(path->get<std::string>(), std::move(*options));
            if (!loaded) {
                return call.reject(loaded.error());
            }
            return call.resolve(nlohmann::json(loaded->first));
        }

        auto rid = args.find("rid");
        // An unknown command arriving without a valid rid reports the unknown command rather than
        // a bad rid.
        if (rid == args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0) {
            if (!is_store_command(command)) {
                return call.reject(nlohmann::json("unknown command " + call.command()));
            }
            return bad("rid", "expected the resource id of a loaded store");
        }
        // Ids start at 1 and only increase, so a rid is never reused within this registry.
        auto store = find(rid->get<std::uint64_t>());
        if (!store) {
            return call.reject(nlohmann::json("no store is loaded with resource id " + rid->dump()));
        }
        auto key = [&]() -> std::optional<std::string> {
            auto it = args.find("key");
            if (it == args.end() || !it->is_string()) {
                return std::nullopt;
            }
            return it->get<std::string>();
        };
        if (command == "set" || command == "get" || command == "has" || command == "delete") {
            auto name = key();
            if (!name) {
                return bad("key", "expected a string");
            }
            if (command == "set") {
                auto value = args.find("value");
                // A set without a value stores null.
                store->set(*name, value == args.end() ? nlohmann::json(nullptr) : *value);
                return call.resolve(nlohmann::json(nullptr));
            }
            if (command == "get") {
                // The flag tells a stored null from a missing key.
                auto value = store->get(*name);
                return call.resolve(nlohmann::json::array({value.value_or(nullptr), value.has_value()}));
            }
            if (command == "has") {
                return call.resolve(nlohmann::json(store->has(*name)));
            }
            // delete resolves whether the key existed.
            return call.resolve(nlohmann::json(store->erase(*name)));
        }
        if (command == "clear") {
            store->clear();
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "reset") {
            store->reset();
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "keys") {
            return call.resolve(nlohmann::json(store->keys()));
        }
        if (command == "values") {
            return call.resolve(nlohmann::json(store->values()));
        }
        if (command == "entries") {
            // Each entry is sent as a two-element array [key, value].
            nlohmann::json list = nlohmann::json::array();
            for (auto& [name, value] : store->entries()) {
                list.push_back(nlohmann::json::array({name, std::move(value)}));
            }
            return call.resolve(std::move(list));
        }
        if (command == "length") {
            return call.resolve(nlohmann::json(store->length()));
        }
        if (command == "reload") {
            if (auto reloaded = store->reload(); !reloaded) {
                return call.reject(reloaded.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        if (command == "save") {
            if (auto saved = store->save(); !saved) {
                return call.reject(saved.error());
            }
            return call.resolve(nlohmann::json(nullptr));
        }
        call.reject(nlohmann::json("unknown command " + call.command()));
    }

private:
    // This lists the commands that need a rid and must stay in step with the branches of invoke.
    static bool is_store_command(std::string_view command) {
        for (std::string_view known : {"set", "get", "has", "delete", "clear", "reset", "keys", "values",
                                       "entries", "length", "reload", "save"}) {
            if (command == known) {
                return true;
            }
        }
        return false;
    }

    // A missing or null options object, or a null field in it, leaves StoreOptions' own default
    // for that field.
    static Result<StoreOptions> load_options(const nlohmann::json& args) {
        StoreOptions options;
        auto it = args.find("options");
        if (it == args.end() || it->is_null()) {
            return options;
        }
        if (!it->is_object()) {
            return fail("expected an object");
        }
        if (auto defaults = it->find("defaults"); defaults != it->end() && !defaults->is_null()) {
            if (!defaults->is_object()) {
                return fail("`defaults` must be an object");
            }
            options.defaults = *defaults;
        }
        if (auto create = it->find("createNew"); create != it->end() && !create->is_null()) {
            if (!create->is_boolean()) {
                return fail("`createNew` must be a boolean");
            }
            options.create_new = create->get<bool>();
        }
        if (auto save = it->find("autoSave"); save != it->end() && !save->is_null()) {
            if (save->is_boolean()) {
                // true keeps StoreOptions' default delay and false turns delayed saving off. A
                // number such as 500 writes 500 ms after the last change, and 0 writes on the
                // worker's next pass.
                options.auto_save = save->get<bool>() ? options.auto_save : std::nullopt;
            } else if (save->is_number_integer() && save->get<std::int64_t>() >= 0) {
                options.auto_save = std::chrono::milliseconds(save->get<std::int64_t>());
            } else {
                return fail("`autoSave` must be a boolean or a number of milliseconds");
            }
        }
        return options;
    }

    Result<std::filesystem::path> resolve(std::string_view name) const {
        return store_file_path(directory(), name);
    }

    // Paths are compared after store_file_path normalises them, so "a/./b.json" and "a/b.json"
    // find the same store.
    std::optional<std::uint64_t> find_rid(const std::filesystem::path& file) const {
        std::lock_guard lock(m_mutex);
        for (const auto& [rid, store] : m_stores) {
            if (store->file() == file) {
                return rid;
            }
        }
        return std::nullopt;
    }

    std::shared_ptr<Store> find(std::uint64_t rid) const {
        std::lock_guard lock(m_mutex);
        auto it = m_stores.find(rid);
        return it == m_stores.end() ? nullptr : it->second;
    }

    Result<std::pair<std::uint64_t, std::shared_ptr<Store>>> load(std::string_view name,
                                                                  StoreOptions options) {
        // Resolved before taking the lock, because directory() locks the same non-recursive
        // m_mutex and would deadlock.
        auto file = resolve(name);
        if (!file) {
            return std::unexpected(file.error());
        }
        // The lock is held through the open so that two concurrent loads of one file cannot both
        // open it.
        std::lock_guard lock(m_mutex);
        for (const auto& [rid, store] : m_stores) {
            if (store->file() == *file) {
                return std::make_pair(rid, store);
            }
        }
        // Opened beneath the data directory so that no link inside it leads elsewhere.
        auto opened =
            Store::open(m_directory, file->lexically_relative(m_directory), std::string(name), std::move(options));
        if (!opened) {
            return std::unexpected(opened.error());
        }
        const std::uint64_t rid = m_next_rid++;
        auto store = *opened;
        // The handler lives inside the store. A shared_ptr captured here would make the store own
        // itself and never be freed.
        std::weak_ptr<Store> weak_store = store;
        (*opened)->set_change_handler(
            [this, rid, weak_store](const std::string& key, const std::optional<nlohmann::json>& value) {
                auto changed = weak_store.lock();
                if (!changed) {
                    return;
                }
                // The options are read on every change, and no auto_save means no delayed write.
                if (auto delay = changed->options().auto_save) {
                    m_saver.schedule(changed, *delay);
                }
                // An empty key marks a whole-store change (clear, reset or reload), which is saved
                // but not emitted.
                if (key.empty()) {
                    return;
                }
                if (auto state = m_app.lock()) {
                    (void)AppHandle(state).emit("store://change", {{"path", changed->name()},
                                                                   {"resourceId", rid},
                                                                   {"key", key},
                                                                   {"value", value.value_or(nullptr)},
                                                                   {"exists", value.has_value()}});
                }
            });
        m_stores.emplace(rid, store);
        return std::make_pair(rid, store);
    }

    mutable std::mutex m_mutex;
    std::weak_ptr<detail::AppState> m_app;
    std::filesystem::path m_directory;
    // The registry's shared_ptrs keep every loaded store alive until the registry is destroyed.
    std::map<std::uint64_t, std::shared_ptr<Store>> m_stores;
    std::uint64_t m_next_rid = 1;
    // Declared last so that it is destroyed (and flushes) first.
    DelayedSaver m_saver;
};

} // namespace

std::unique_ptr<Plugin> make_store_plugin() {
    return std::make_unique<StoreRegistry>();
}

} // namespace vonu::shell::plugins
