// The "menu" and "tray" command groups: menus, their items and tray icons that the page makes,
// held in the shared resource table under ids.
//
// Every call arrives on the main thread, but the resource table may be read from anywhere, so
// the menu trees are guarded by one lock that both groups share.
#include <algorithm>
#include <mutex>

#include "app_state.hpp"
#include "core_resources.hpp"
#include "vonu/shell/core_plugins.hpp"
#include "vonu/shell/resources.hpp"

namespace vonu::shell {
namespace {

enum class MenuKind { menu, submenu, item, check, icon, predefined };

// Each kind paired with the name the page uses for it, e.g. "MenuItem" for MenuKind::item;
// kind_name and kind_from both search this one table, so the two directions cannot drift apart.
constexpr std::pair<MenuKind, std::string_view> kind_names[] = {
    {MenuKind::menu, "Menu"},   {MenuKind::submenu, "Submenu"}, {MenuKind::item, "MenuItem"},
    {MenuKind::check, "Check"}, {MenuKind::icon, "Icon"},       {MenuKind::predefined, "Predefined"},
};

// Every enumerator of MenuKind has a row in kind_names, so the search always finds a match here.
std::string_view kind_name(MenuKind kind) {
    return std::ranges::find(kind_names, kind, &std::pair<MenuKind, std::string_view>::first)->second;
}

// Matches names exactly and case-sensitively: "MenuItem" gives MenuKind::item, while "menuitem" or
// "Item" give nullopt, which the "new" command rejects.
std::optional<MenuKind> kind_from(std::string_view name) {
    auto it = std::ranges::find(kind_names, name, &std::pair<MenuKind, std::string_view>::second);
    return it == std::end(kind_names) ? std::nullopt : std::optional(it->first);
}

struct MenuNode;
using MenuRef = std::pair<std::uint64_t, std::shared_ptr<MenuNode>>;

// One menu, submenu or item as the page built it; several parents may hold the same node, and each
// change to it reaches every tree that holds it.
struct MenuNode {
    MenuKind kind = MenuKind::item;
    // The id the page sees in "menu-event"; it need not be unique, and checks_with_id relies on
    // matching it across a whole tree.
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    // A predefined separator draws a line and has no text.
    bool separator = false;
    std::optional<std::string> accelerator;
    // Resource id of an image in the shared table, checked to exist when set.
    std::optional<std::uint64_t> icon;
    // Menus and submenus only.
    std::vector<MenuRef> items;

    // Only these two kinds may be given children by make or by the append, prepend and insert
    // commands.
    bool holds_items() const { return kind == MenuKind::menu || kind == MenuKind::submenu; }
};

// A tray icon's state as the tray commands last set it, held in the resource table; the map in
// MenuShared finds it by its id.
struct TrayRecord {
    std::string id;
    // Resource id of the menu set on the icon, returned as-is to later callers.
    std::optional<std::uint64_t> menu;
    // The tree behind `menu`, kept so that the icon's menu follows changes to it.
    std::shared_ptr<MenuNode> menu_node;
    std::optional<std::uint64_t> icon;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    // Absolute path or nothing; set_temp_dir_path rejects relative ones.
    std::optional<std::string> temp_dir_path;
    bool visible = true;
    bool icon_as_template = false;
    bool show_menu_on_left_click = true;
    // Keeps the pixels the platform icon was made from alive.
    std::shared_ptr<detail::RgbaImage> image;
};

// A menu drawn as a window's or the app's menu bar; the tree is held so that a bar keeps
// following it when the page closes its resource.
struct AttachedMenu {
    // Resource id of the menu, returned as the "previous" menu when another replaces it.
    std::uint64_t rid = 0;
    std::shared_ptr<MenuNode> node;
    // The window the bar was drawn in; a later window of the same label has no bar of its own.
    WindowId window = 0;
};

// What both groups share: the table, the lock over the menu trees and the attached menus.
struct MenuShared {
    // The table that holds menu nodes, tray records and images; ids in MenuNode and TrayRecord
    // point into it.
    std::shared_ptr<ResourceTable> resources;
    // Held by each menu command and each tray command for its whole run, and by item handlers
    // while they flip check items.
    std::mutex mutex;
    // One counter for both groups: default item ids "menu-item-N" and tray ids "tray-N" draw from
    // it, so the first unnamed item may be "menu-item-1" and the next unnamed tray "tray-2".
    std::uint64_t next_id = 1;
    std::optional<AttachedMenu> app_menu;
    // Keyed by window label; an entry whose label now names another window is dropped by redraw.
    std::map<std::string, AttachedMenu> window_menus;
    // Tray id to the resource id of its TrayRecord; entries whose resource was closed are cleaned
    // up lazily by rid_of.
    std::map<std::string, std::uint64_t> trays;
};

// Platform drawing found under the lock and done once it is released: an item's handler takes
// the lock too.
using Drawing = std::vector<std::function<void()>>;

// The {rid, id, kind} object the page gets back for an item, as from items, get and remove_at.
nlohmann::json descriptor(const MenuRef& ref) {
    return {{"rid", ref.first}, {"id", ref.second->id}, {"kind", kind_name(ref.second->kind)}};
}

Error bad_args(const Invocation& call, std::string_view key, std::string_view what) {
    return Error{invalid_args_message(call.command(), key, what)};
}

// Absent and null both give nullopt without touching `wrong`; any other non-string sets it and it
// is never cleared, so several fields can be read before one check of the flag.
std::optional<std::string> optional_string(const nlohmann::json& args, const char* key, bool& wrong) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        wrong = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Whether `tree` is `node` or holds it somewhere below; an item may not be put inside itself.
bool reaches(const std::shared_ptr<MenuNode>& tree, const MenuNode* node) {
    // Compared by address, so a node held by two parents is the same node on both paths.
    if (tree.get() == node) {
        return true;
    }
    // Recursion ends because item_refs refuses any placement that would close a loop.
    return std::ranges::any_of(tree->items,
                               [&](const MenuRef& child) { return reaches(child.second, node); });
}

// Builds the platform's entries for the direct children of `node`, recursing into submenus; icon
// and predefined items are drawn as plain items with their text.
std::vector<MenuEntry> snapshot_entries(const MenuNode& node) {
    std::vector<MenuEntry> entries;
    for (const auto& [rid, child] : node.items) {
        // Tested before kind, so a predefined separator never becomes an item.
        if (child->separator) {
            entries.push_back(make_separator());
            continue;
        }
        if (child->kind == MenuKind::submenu) {
            // The made submenu is copied so that its enabled flag can be set on this snapshot
            // alone.
            auto submenu =
                std::make_shared<MenuItem>(*make_submenu(child->id, child->text, snapshot_entries(*child)));
            submenu->enabled = child->enabled;
            entries.push_back(std::move(submenu));
            continue;
        }
        auto make = [&](std::optional<std::string> accelerator) {
            return child->kind == MenuKind::check
                       ? make_check_item(child->id, child->text, child->checked, std::move(accelerator))
                       : make_menu_item(child->id, child->text, std::move(accelerator));
        };
        // An accelerator that no longer parses costs the item its shortcut, not its place.
        auto item = make(child->accelerator);
        // make_* fail for an accelerator they cannot take; a second try without one keeps the item
        // in the menu.
        if (!item) {
            item = make(std::nullopt);
        }
        // If even the plain form cannot be made, the item is left out of this snapshot.
        if (item) {
            // Copied, as with submenus, so that enabled can be set per snapshot.
            auto copy = std::make_shared<MenuItem>(**item);
            copy->enabled = child->enabled;
            entries.push_back(std::move(copy));
        }
    }
    return entries;
}

// The platform's copy of a menu tree as it stands now, submenus nested.
Menu snapshot(const MenuNode& root) {
    // A value copy taken under the lock, so drawing can run after the lock is released while the
    // tree changes.
    return Menu{.entries = snapshot_entries(root)};
}

// Check items under `root` with this id; a user's click has already flipped them on screen.
std::vector<MenuNode*> checks_with_id(MenuNode& root, const std::string& id) {
    // Searches the whole tree, not just direct children, so a check item inside any submenu is
    // found.
    std::vector<MenuNode*> found;
    for (const auto& [rid, child] : root.items) {
        // A node reached along two paths is listed once; otherwise two flips would leave it
        // unchanged.
        if (child->kind == MenuKind::check && child->id == id &&
            std::ranges::find(found, child.get()) == found.end()) {
            found.push_back(child.get());
        }
        // Descends into every child; items other than menus and submenus have no children, so this
        // returns at once for them.
        for (auto* below : checks_with_id(*child, id)) {
            if (std::ranges::find(found, below) == found.end()) {
                found.push_back(below);
            }
        }
    }
    return found;
}

Drawing redraw(const std::shared_ptr<MenuShared>& shared, const std::shared_ptr<detail::AppState>& state,
               const MenuNode* changed);

// What a chosen item does wherever the menu is drawn: the tree's check items follow the click,
// and every page gets the item's id as "menu-event".
MenuActivated activation(const std::shared_ptr<MenuShared>& shared,
                         const std::shared_ptr<detail::AppState>& state,
                         std::function<std::shared_ptr<MenuNode>()> root) {
    // Held weakly so that a handler kept by the platform does not keep the app or the menu state
    // alive; once the app is gone a click does nothing.
    std::weak_ptr<MenuShared> weak_shared = shared;
    std::weak_ptr<detail::AppState> weak_state = state;
    // `root` is asked for the tree on each click, so a tray whose menu was replaced flips checks
    // in the menu it shows now.
    return [weak_shared, weak_state, root = std::move(root)](const std::string& item) {
        auto app = weak_state.lock();
        if (!app) {
            return;
        }
        // If the menu state is gone the checks are not flipped, but the page still gets the event
        // below.
        if (auto menus = weak_shared.lock()) {
            Drawing drawing;
            {
                std::lock_guard lock(menus->mutex);
                // A null tree, such as a tray record that was closed, flips nothing.
                if (auto tree = root()) {
                    for (auto* check : checks_with_id(*tree, item)) {
                        // The tree follows the click that the platform already showed, then every
                        // bar and tray menu holding this check is redrawn to match, e.g. a check
                        // shown in both a window bar and a tray menu.
                        check->checked = !check->checked;
                        auto more = redraw(menus, app, check);
                        drawing.insert(drawing.end(), more.begin(), more.end());
                    }
                }
            }
            // Not inside the item's own signal: redrawing replaces the widget that sent it.
            if (!drawing.empty()) {
                // Posted to run later rather than called here, and only after the lock above is
                // released.
                app->backend->post([drawing = std::move(drawing)] {
                    for (const auto& draw : drawing) {
                        draw();
                    }
                });
            }
        }
        (void)app->handle().emit("menu-event", nlohmann::json(item));
    };
}

std::function<void()> draw_window_menu(const std::shared_ptr<MenuShared>& shared,
                                       const std::shared_ptr<detail::AppState>& state,
                                       const AttachedMenu& attached) {
    // The handler reads the node held by this attachment, not the resource id, so it keeps working
    // after the page closes the menu's resource.
    auto activated = activation(shared, state, [node = attached.node] { return node; });
    // The snapshot is taken now, under the caller's lock; the returned function only hands that
    // copy to the platform on the main thread.
    return [state, id = attached.window, menu = snapshot(*attached.node), activated] {
        (void)state->on_main<void>(
            [state, id, menu, activated] { return state->backend->set_window_menu(id, menu, activated); });
    };
}

std::function<void()> draw_app_menu(const std::shared_ptr<MenuShared>& shared,
                                    const std::shared_ptr<detail::AppState>& state,
                                    const AttachedMenu& attached) {
    auto activated = activation(shared, state, [node = attached.node] { return node; });
    // Same as draw_window_menu but for the app menu, which has no window id.
    return [state, menu = snapshot(*attached.node), activated] {
        (void)state->on_main<void>(
            [state, menu, activated] { return state->backend->set_app_menu(menu, activated); });
    };
}

// Under the lock: the drawing that brings every bar and tray menu showing `changed` up to date.
Drawing redraw(const std::shared_ptr<MenuShared>& shared, const std::shared_ptr<detail::AppState>& state,
               const MenuNode* changed) {
    // Walks the window bars, the app bar and the tray menus in that order, collecting one draw for
    // each that holds `changed`.
    Drawing drawing;
    for (auto it = shared->window_menus.begin(); it != shared->window_menus.end();) {
        // window_id gives nothing or another id once the labelled window closed or was remade, and
        // either way the stale entry is erased here rather than redrawn.
        if (state->window_id(it->first) != it->second.window) {
            it = shared->window_menus.erase(it);
            continue;
        }
        // `changed` may sit anywhere below the bar's root, e.g. a check item two submenus deep.
        if (reaches(it->second.node, changed)) {
            drawing.push_back(draw_window_menu(shared, state, it->second));
        }
        ++it;
    }
    if (shared->app_menu && reaches(shared->app_menu->node, changed)) {
        drawing.push_back(draw_app_menu(shared, state, *shared->app_menu));
    }
    for (const auto& [id, rid] : shared->trays) {
        // A tray whose record was closed is skipped; its map entry is left for rid_of to remove.
        auto record = shared->resources->get<TrayRecord>(rid);
        if (record && (*record)->menu_node && reaches((*record)->menu_node, changed)) {
            // Only the menu part of the tray is sent, as a snapshot taken now under the lock.
            drawing.push_back([state, id, menu = snapshot(*(*record)->menu_node)] {
                (void)state->on_main<void>(
                    [state, id, menu] { return state->backend->update_tray(id, TrayChange{.menu = menu}); });
            });
        }
    }
    return drawing;
}

class MenuPlugin final : public Plugin {
public:
    explicit MenuPlugin(std::shared_ptr<MenuShared> shared) : m_shared(std::move(shared)) {}
    std::string_view name() const override { return "menu"; }

    // Runs the command under the lock, works out any redraw while still holding it, releases it,
    // then draws and answers; draws run outside the lock because item handlers take the same lock.
    void invoke(AppHandle app, Invocation call) override {
        Drawing drawing;
        std::unique_lock lock(m_shared->mutex);
        auto answer = run(app, call, lock, drawing);
        static constexpr std::string_view changes[] = {"append",      "prepend",         "insert",
                                                       "remove",      "remove_at",       "set_text",
                                                       "set_enabled", "set_accelerator", "set_checked"};
        // Only a successful change from this list triggers a redraw; popup leaves the lock
        // released, which also skips this step.
        if (answer && lock.owns_lock() &&
            std::ranges::find(changes, call.command_name()) != std::end(changes)) {
            // run has already checked that "rid" is an unsigned number for these commands, so it
            // is read here without another check.
            if (auto node = m_shared->resources->get<MenuNode>(call.args()["rid"].get<std::uint64_t>())) {
                // Replaces, not extends, `drawing`: none of these change commands put draws into
                // it themselves.
                drawing = redraw(m_shared, app.state(), node->get());
            }
        }
        // popup may have released the lock already; unlocking twice would throw.
        if (lock.owns_lock()) {
            lock.unlock();
        }
        for (const auto& draw : drawing) {
            draw();
        }
        if (!answer) {
            return call.reject(answer.error());
        }
        call.resolve(std::move(*answer));
    }

private:
    // Reads a menu node's resource id from `key`; when the page also sends "kind", it must match,
    // e.g. an error "resource id 7 is a Check, not a Menu".
    Result<std::shared_ptr<MenuNode>> node_arg(const Invocation& call, const char* key = "rid") {
        const auto& args = call.args();
        auto it = args.find(key);
        if (it == args.end() || !it->is_number_unsigned()) {
            return std::unexpected(bad_args(call, key, "expected a menu resource id"));
        }
        auto node = m_shared->resources->get<MenuNode>(it->get<std::uint64_t>());
        if (!node) {
            return std::unexpected(node.error());
        }
        // The kind check applies only to the "rid" argument, not to other keys read through this
        // helper.
        if (auto kind = args.find("kind"); key == std::string_view("rid") && kind != args.end() &&
                                           kind->is_string() &&
                                           kind->get<std::string>() != kind_name((*node)->kind)) {
            return fail("resource id " + std::to_string(it->get<std::uint64_t>()) + " is a " +
                        std::string(kind_name((*node)->kind)) + ", not a " + kind->get<std::string>());
        }
        return *node;
    }

    // An item as the page names it: its id, [id, kind] or {rid, kind}.
    Result<MenuRef> item_ref(const Invocation& call, const nlohmann::json& value, std::string_view key) {
        // Starts from the value itself, so a bare number is taken as the resource id.
        const nlohmann::json* rid = &value;
        // For [rid, kind] only the first element is used; the kind named there is not checked.
        if (value.is_array() && !value.empty()) {
            rid = &value[0];
        } else if (value.is_object() && value.contains("rid")) {
            rid = &value["rid"];
        }
        if (!rid->is_number_unsigned()) {
            return std::unexpected(bad_args(call, key, "expected a menu item resource id"));
        }
        auto node = m_shared->resources->get<MenuNode>(rid->get<std::uint64_t>());
        if (!node) {
            return std::unexpected(node.error());
        }
        // A top-level menu cannot be a child; nesting goes through submenus only.
        if ((*node)->kind == MenuKind::menu) {
            return fail("a menu cannot be an item of another menu; use a submenu");
        }
        return MenuRef{rid->get<std::uint64_t>(), *node};
    }

    Result<std::vector<MenuRef>> item_refs(const Invocation& call, const nlohmann::json& value,
                                           const MenuNode* parent) {
        std::vector<MenuRef> refs;
        // A single item is a number, an object, or a two-element array whose second element is a
        // string, so [5, "MenuItem"] is one item while [5, 6] is two items.
        const bool one = value.is_number_unsigned() || value.is_object() ||
                         (value.is_array() && value.size() == 2 && value[1].is_string());
        // Anything else that is not an array, such as a string, is rejected.
        if (!one && !value.is_array()) {
            return std::unexpected(bad_args(call, "items", "expected a menu item or a list of menu items"));
        }
        // A single item is wrapped in a one-element array so that both forms share one loop; the
        // first bad entry fails the whole call and nothing is placed.
        for (const auto& entry : one ? nlohmann::json::array({value}) : value) {
            auto ref = item_ref(call, entry, "items");
            if (!ref) {
                return std::unexpected(ref.error());
            }
            // Refuses to place a node under `parent` if `parent` is that node or lies below it,
            // e.g. appending a submenu into its own child; a null parent skips the check.
            if (parent != nullptr && reaches(ref->second, parent)) {
                return fail("a menu item cannot be placed inside itself");
            }
            refs.push_back(std::move(*ref));
        }
        return refs;
    }

    // Makes a node from the page's options and keeps it in the table.
    Result<MenuRef> make(const Invocation& call, MenuKind kind, const nlohmann::json& options) {
        // Null options are taken as an empty object; any other non-object is rejected.
        if (!options.is_object() && !options.is_null()) {
            return std::unexpected(bad_args(call, "options", "expected the item's options"));
        }
        const nlohmann::json opts = options.is_null() ? nlohmann::json::object() : options;
        auto node = std::make_shared<MenuNode>();
        node->kind = kind;
        bool wrong = false;
        // A counter value is used up here even if a later check fails and no node is kept.
        node->id =
            optional_string(opts, "id", wrong).value_or("menu-item-" + std::to_string(m_shared->next_id++));
        node->text = optional_string(opts, "text", wrong).value_or("");
        node->accelerator = optional_string(opts, "accelerator", wrong);
        if (wrong) {
            return std::unexpected(bad_args(call, "options", "expected id, text and accelerator as strings"));
        }
        // The accelerator is parsed only to reject bad ones early; the node keeps the page's
        // string.
        if (node->accelerator) {
            if (auto parsed = parse_accelerator(*node->accelerator); !parsed) {
                return std::unexpected(bad_args(call, "options.accelerator", parsed.error().message));
            }
        }
        // Each of "enabled" and "checked" is optional; null leaves the default, and any other
        // non-boolean fails.
        for (const auto& [key, target] :
             {std::pair{"enabled", &node->enabled}, std::pair{"checked", &node->checked}}) {
            if (auto it = opts.find(key); it != opts.end() && !it->is_null()) {
                if (!it->is_boolean()) {
                    return std::unexpected(
                        bad_args(call, std::string("options.") + key, "expected true or false"));
                }
                *target = it->get<bool>();
            }
        }
        // Only an unsigned number is read as an image id; an "icon" of any other type is passed
        // over without an error.
        if (auto icon = opts.find("icon"); icon != opts.end() && icon->is_number_unsigned()) {
            if (auto image = m_shared->resources->get<detail::RgbaImage>(icon->get<std::uint64_t>());
                !image) {
                return std::unexpected(image.error());
            }
            node->icon = icon->get<std::uint64_t>();
        }
        // A predefined item needs "item": "Separator" draws a line, another string becomes the
        // text unless "text" was given, and an object with "About" gives the text "About".
        if (kind == MenuKind::predefined) {
            auto item = opts.find("item");
            if (item != opts.end() && *item == "Separator") {
                node->separator = true;
            } else if (item != opts.end() && item->is_string()) {
                node->text = node->text.empty() ? item->get<std::string>() : node->text;
            } else if (item != opts.end() && item->is_object() && item->contains("About")) {
                node->text = "About";
            } else {
                return std::unexpected(bad_args(call, "options.item", "expected a predefined item"));
            }
        }
        // Children given at creation need no loop check: the new node is not yet in any tree, so
        // nothing can hold it.
        if (auto items = opts.find("items"); items != opts.end() && !items->is_null()) {
            if (!node->holds_items()) {
                return std::unexpected(bad_args(call, "options.items", "only menus and submenus hold items"));
            }
            auto refs = item_refs(call, *items, nullptr);
            if (!refs) {
                return std::unexpected(refs.error());
            }
            node->items = std::move(*refs);
        }
        // Stored only once every check has passed, so a failed call adds no resource.
        const auto rid = m_shared->resources->add(node);
        return MenuRef{rid, node};
    }

    // Builds a File, Edit and Window menu from predefined items, each node added to the table so
    // the page can reach every one by its resource id.
    Result<MenuRef> make_default() {
        auto add = [&](MenuKind kind, std::string id, std::string text, bool separator = false) {
            auto node = std::make_shared<MenuNode>();
            node->kind = kind;
            node->id = std::move(id);
            node->text = std::move(text);
            node->separator = separator;
            return MenuRef{m_shared->resources->add(node), node};
        };
        auto submenu = [&](std::string id, std::string text, std::vector<MenuRef> items) {
            auto ref = add(MenuKind::submenu, std::move(id), std::move(text));
            ref.second->items = std::move(items);
            return ref;
        };
        auto menu = add(MenuKind::menu, "default", "");
        menu.second->items = {
            submenu("file", "File",
                    {add(MenuKind::predefined, "close_window", "Close Window"),
                     add(MenuKind::predefined, "quit", "Quit")}),
            submenu("edit", "Edit",
                    {add(MenuKind::predefined, "undo", "Undo"), add(MenuKind::predefined, "redo", "Redo"),
                     add(MenuKind::predefined, "separator", "", true),
                     add(MenuKind::predefined, "cut", "Cut"), add(MenuKind::predefined, "copy", "Copy"),
                     add(MenuKind::predefined, "paste", "Paste"),
                     add(MenuKind::predefined, "select_all", "Select All")}),
            submenu("window", "Window", {add(MenuKind::predefined, "minimize", "Minimize")}),
        };
        return menu;
    }

    // Defaults to the calling window's label when "window" is absent or null; a non-string sets
    // `wrong`.
    std::optional<std::string> window_arg(const Invocation& call, bool& wrong) {
        auto label = optional_string(call.args(), "window", wrong);
        return label ? label : std::optional(call.caller().window_label);
    }

    Result<nlohmann::json> run(AppHandle& app, Invocation& call, std::unique_lock<std::mutex>& lock,
                               Drawing& drawing) {
        const auto command = call.command_name();
        const auto& args = call.args();
        // "new" and "create_default" make nodes and need no "rid", so they are handled before the
        // node argument is read.
        if (command == "new") {
            auto kind_arg = args.find("kind");
            auto kind = kind_arg != args.end() && kind_arg->is_string()
                            ? kind_from(kind_arg->get<std::string>())
                            : std::nullopt;
            if (!kind) {
                return std::unexpected(
                    bad_args(call, "kind", "expected Menu, Submenu, MenuItem, Check, Icon or Predefined"));
            }
            // A missing "options" is passed as null, which make takes as empty options.
            auto made = make(call, *kind, args.value("options", nlohmann::json(nullptr)));
            if (!made) {
                return std::unexpected(made.error());
            }
            return nlohmann::json{{"rid", made->first}, {"id", made->second->id}};
        }
        if (command == "create_default") {
            auto made = make_default();
            return nlohmann::json{{"rid", made->first}, {"id", made->second->id}};
        }
        // Only checks that "rid" names a menu node and answers null; nothing else changes.
        if (command == "set_as_windows_menu_for_nsapp" || command == "set_as_help_menu_for_nsapp") {
            // Menus of that kind exist on one other platform only.
            if (auto node = node_arg(call); !node) {
                return std::unexpected(node.error());
            }
            return nlohmann::json(nullptr);
        }
        auto node = node_arg(call);
        if (!node) {
            return std::unexpected(node.error());
        }
        // Safe to read directly: node_arg above has checked "rid" is an unsigned number naming a
        // menu node.
        const auto rid = args["rid"].get<std::uint64_t>();
        MenuNode& target = **node;
        auto needs_items = [&]() -> Result<> {
            if (!target.holds_items()) {
                return fail("only menus and submenus hold items");
            }
            return {};
        };
        // The {rid, id} of a menu that was replaced, or null if there was none or its resource has
        // since been closed.
        auto previous_json = [&](std::optional<std::uint64_t> previous) -> nlohmann::json {
            if (!previous) {
                return nullptr;
            }
            auto old = m_shared->resources->get<MenuNode>(*previous);
            return old ? nlohmann::json{{"rid", *previous}, {"id", (*old)->id}} : nlohmann::json(nullptr);
        };
        if (command == "append" || command == "prepend" || command == "insert") {
            if (auto ok = needs_items(); !ok) {
                return std::unexpected(ok.error());
            }
            auto items = args.find("items");
            if (items == args.end()) {
                return std::unexpected(
                    bad_args(call, "items", "expected a menu item or a list of menu items"));
            }
            auto refs = item_refs(call, *items, &target);
            if (!refs) {
                return std::unexpected(refs.error());
            }
            // Append inserts at the end and prepend at 0; for insert, `position` may equal the
            // item count, so with 3 items position 3 appends and position 4 fails.
            std::size_t at = command == "append" ? target.items.size() : 0;
            if (command == "insert") {
                auto position = args.find("position");
                if (position == args.end() || !position->is_number_unsigned() ||
                    position->get<std::uint64_t>() > target.items.size()) {
                    return std::unexpected(bad_args(call, "position", "expected a place within the menu"));
                }
                at = position->get<std::size_t>();
            }
            // All items given go in together at that one place, keeping their order; the same node
            // may end up in the menu more than once.
            target.items.insert(target.items.begin() + static_cast<std::ptrdiff_t>(at), refs->begin(),
                                refs->end());
            return nlohmann::json(nullptr);
        }
        if (command == "remove") {
            if (auto ok = needs_items(); !ok) {
                return std::unexpected(ok.error());
            }
            auto item = args.find("item");
            if (item == args.end()) {
                return std::unexpected(bad_args(call, "item", "expected a menu item"));
            }
            auto ref = item_ref(call, *item, "item");
            if (!ref) {
                return std::unexpected(ref.error());
            }
            // Matches by resource id and removes only the first place it appears.
            auto it = std::ranges::find(target.items, ref->first, &MenuRef::first);
            if (it == target.items.end()) {
                return fail("the item is not in this menu");
            }
            target.items.erase(it);
            return nlohmann::json(nullptr);
        }
        if (command == "remove_at") {
            if (auto ok = needs_items(); !ok) {
                return std::unexpected(ok.error());
            }
            auto position = args.find("position");
            if (position == args.end() || !position->is_number_unsigned()) {
                return std::unexpected(bad_args(call, "position", "expected a place within the menu"));
            }
            const auto at = position->get<std::size_t>();
            // A position past the end answers null instead of failing.
            if (at >= target.items.size()) {
                return nlohmann::json(nullptr);
            }
            // The descriptor is read before erasing, since the erase destroys the entry.
            auto removed = descriptor(target.items[at]);
            target.items.erase(target.items.begin() + static_cast<std::ptrdiff_t>(at));
            return removed;
        }
        if (command == "items") {
            if (auto ok = needs_items(); !ok) {
                return std::unexpected(ok.error());
            }
            nlohmann::json list = nlohmann::json::array();
            for (const auto& ref : target.items) {
                list.push_back(descriptor(ref));
            }
            return list;
        }
        if (command == "get") {
            if (auto ok = needs_items(); !ok) {
                return std::unexpected(ok.error());
            }
            auto id = args.find("id");
            if (id == args.end() || !id->is_string()) {
                return std::unexpected(bad_args(call, "id", "expected a menu item id"));
            }
            // Searches only direct children by page id and returns the first match.
            auto it = std::ranges::find(target.items, id->get<std::string>(),
                                        [](const MenuRef& ref) { return ref.second->id; });
            return it == target.items.end() ? nlohmann::json(nullptr) : descriptor(*it);
        }
        if (command == "text") {
            return nlohmann::json(target.text);
        }
        if (command == "set_text") {
            auto text = args.find("text");
            if (text == args.end() || !text->is_string()) {
                return std::unexpected(bad_args(call, "text", "expected a string"));
            }
            target.text = text->get<std::string>();
            return nlohmann::json(nullptr);
        }
        if (command == "is_enabled") {
            return nlohmann::json(target.enabled);
        }
        if (command == "set_enabled") {
            auto enabled = args.find("enabled");
            if (enabled == args.end() || !enabled->is_boolean()) {
                return std::unexpected(bad_args(call, "enabled", "expected true or false"));
            }
            target.enabled = enabled->get<bool>();
            return nlohmann::json(nullptr);
        }
        if (command == "set_accelerator") {
            bool wrong = false;
            // Absent or null clears the accelerator; a string must parse before it is kept.
            auto accelerator = optional_string(args, "accelerator", wrong);
            if (wrong) {
                return std::unexpected(bad_args(call, "accelerator", "expected an accelerator or null"));
            }
            if (accelerator) {
                if (auto parsed = parse_accelerator(*accelerator); !parsed) {
                    return std::unexpected(bad_args(call, "accelerator", parsed.error().message));
                }
            }
            target.accelerator = accelerator;
            return nlohmann::json(nullptr);
        }
        if (command == "is_checked" || command == "set_checked") {
            // is_checked and set_checked both refuse any kind other than check items.
            if (target.kind != MenuKind::check) {
                return fail("only check items have a checked state");
            }
            if (command == "is_checked") {
                return nlohmann::json(target.checked);
            }
            auto checked = args.find("checked");
            if (checked == args.end() || !checked->is_boolean()) {
                return std::unexpected(bad_args(call, "checked", "expected true or false"));
            }
            target.checked = checked->get<bool>();
            return nlohmann::json(nullptr);
        }
        if (command == "set_icon") {
            if (target.kind != MenuKind::icon) {
                return fail("only icon items have an icon");
            }
            auto icon = args.find("icon");
            // A missing or null "icon" clears the icon rather than failing.
            if (icon == args.end() || icon->is_null()) {
                target.icon.reset();
                return nlohmann::json(nullptr);
            }
            if (!icon->is_number_unsigned()) {
                return std::unexpected(bad_args(call, "icon", "expected an image resource id or null"));
            }
            if (auto image = m_shared->resources->get<detail::RgbaImage>(icon->get<std::uint64_t>());
                !image) {
                return std::unexpected(image.error());
            }
            target.icon = icon->get<std::uint64_t>();
            return nlohmann::json(nullptr);
        }
        if (command == "set_as_app_menu" || command == "set_as_window_menu") {
            // Both the app bar and window bars take only top-level menus, not submenus.
            if (target.kind != MenuKind::menu) {
                return fail("only a menu can be a window's menu");
            }
            // Here menus live in the windows: the app menu is the bar of every window that has no
            // window menu of its own.
            const auto state = app.state();
            if (command == "set_as_app_menu") {
                // The new bar replaces the old one at once; the previous attachment is returned to
                // the page only as its {rid, id}.
                auto previous = std::exchange(m_shared->app_menu, AttachedMenu{.rid = rid, .node = *node});
                drawing.push_back(draw_app_menu(m_shared, state, *m_shared->app_menu));
                return previous_json(previous ? std::optional(previous->rid) : std::nullopt);
            }
            bool wrong = false;
            auto label = window_arg(call, wrong);
            if (wrong) {
                return std::unexpected(bad_args(call, "window", "expected a window label"));
            }
            auto window = state->window_id(*label);
            if (!window) {
                return fail("window not found: " + *label);
            }
            std::optional<std::uint64_t> previous;
            // An entry left from an earlier window with this label does not count as the previous
            // menu, so null is returned for it.
            if (auto it = m_shared->window_menus.find(*label);
                it != m_shared->window_menus.end() && it->second.window == *window) {
                previous = it->second.rid;
            }
            // Replaces any entry under the label and records the window id it was drawn in, which
            // redraw later compares against.
            const auto& attached = m_shared->window_menus[*label] =
                AttachedMenu{.rid = rid, .node = *node, .window = *window};
            drawing.push_back(draw_window_menu(m_shared, state, attached));
            return previous_json(previous);
        }
        if (command == "popup") {
            if (!target.holds_items()) {
                return fail("only menus and submenus pop up");
            }
            bool wrong = false;
            auto label = window_arg(call, wrong);
            if (wrong) {
                return std::unexpected(bad_args(call, "window", "expected a window label"));
            }
            // The snapshot and handler are made under the lock, which is then released because
            // popping up waits on the main thread and a click's handler takes the same lock.
            Menu menu = snapshot(target);
            auto state = app.state();
            auto activated = activation(m_shared, state, [node = *node] { return node; });
            lock.unlock();
            // The window is looked up again on the main thread, so a window closed meanwhile gives
            // an error instead of a popup.
            auto shown = state->on_main<void>([state, activated, label = *label, menu]() -> Result<> {
                auto id = state->window_id(label);
                if (!id) {
                    return fail("window not found: " + label);
                }
                return state->backend->popup_menu(*id, menu, activated);
            });
            if (!shown) {
                return std::unexpected(shown.error());
            }
            return nlohmann::json(nullptr);
        }
        return fail("unknown command " + call.command());
    }

    std::shared_ptr<MenuShared> m_shared;
};

class TrayPlugin final : public Plugin {
public:
    explicit TrayPlugin(std::shared_ptr<MenuShared> shared) : m_shared(std::move(shared)) {}
    std::string_view name() const override { return "tray"; }

    // Each tray command runs under the shared lock for its whole length, including the calls it
    // makes to the platform.
    void invoke(AppHandle app, Invocation call) override {
        auto answer = run(app, call);
        if (!answer) {
            return call.reject(answer.error());
        }
        call.resolve(std::move(*answer));
    }

private:
    // Sends one change for the icon with this id to the platform on the main thread and returns
    // its result.
    static Result<> push(AppHandle& app, const std::string& id, TrayChange change) {
        auto state = app.state();
        return state->on_main<void>(
            [state, id, change = std::move(change)] { return state->backend->update_tray(id, change); });
    }

    // The tray of an id, forgetting ids whose resource the page has closed.
    std::optional<std::uint64_t> rid_of(const std::string& id) {
        auto it = m_shared->trays.find(id);
        if (it == m_shared->trays.end()) {
            return std::nullopt;
        }
        // Lazily drops ids whose record was closed, so a new icon can take the id again.
        if (!m_shared->resources->get<TrayRecord>(it->second)) {
            m_shared->trays.erase(it);
            return std::nullopt;
        }
        return it->second;
    }

    Result<nlohmann::json> create(AppHandle& app, const Invocation& call) {
        auto options_it = call.args().find("options");
        // A missing or null "options" is taken as an empty object.
        const nlohmann::json options =
            options_it == call.args().end() || options_it->is_null() ? nlohmann::json::object() : *options_it;
        if (!options.is_object()) {
            return std::unexpected(bad_args(call, "options", "expected the tray icon's options"));
        }
        auto record = std::make_shared<TrayRecord>();
        TrayOptions tray;
        bool wrong = false;
        record->id =
            optional_string(options, "id", wrong).value_or("tray-" + std::to_string(m_shared->next_id++));
        record->tooltip = optional_string(options, "tooltip", wrong);
        record->title = optional_string(options, "title", wrong);
        if (wrong) {
            return std::unexpected(bad_args(call, "options", "expected id, tooltip and title as strings"));
        }
        // Both flags are optional; null leaves their defaults of false and true.
        for (const auto& [key, target] :
             {std::pair{"iconAsTemplate", &record->icon_as_template},
              std::pair{"showMenuOnLeftClick", &record->show_menu_on_left_click}}) {
            if (auto it = options.find(key); it != options.end() && !it->is_null()) {
                if (!it->is_boolean()) {
                    return std::unexpected(
                        bad_args(call, std::string("options.") + key, "expected true or false"));
                }
                *target = it->get<bool>();
            }
        }
        // Checked after the options are read, so a clash costs a counter value even though no icon
        // is made.
        if (rid_of(record->id)) {
            return fail("a tray icon with id `" + record->id + "` already exists");
        }
        if (auto menu = options.find("menu"); menu != options.end() && !menu->is_null()) {
            // A non-number goes through the same error path as a missing resource, so both show up
            // as a bad "options.menu".
            auto node = menu->is_number_unsigned()
                            ? m_shared->resources->get<MenuNode>(menu->get<std::uint64_t>())
                            : fail("expected a menu resource id");
            if (!node) {
                return std::unexpected(bad_args(call, "options.menu", node.error().message));
            }
            record->menu = menu->get<std::uint64_t>();
            record->menu_node = *node;
            tray.menu = snapshot(**node);
        }
        // The app's tray image is the icon unless the page names one.
        tray.icon = app.context().tray_image;
        if (auto icon = options.find("icon"); icon != options.end() && !icon->is_null()) {
            auto image = icon->is_number_unsigned()
                             ? m_shared->resources->get<detail::RgbaImage>(icon->get<std::uint64_t>())
                             : fail("expected an image resource id");
            if (!image) {
                return std::unexpected(bad_args(call, "options.icon", image.error().message));
            }
            record->icon = icon->get<std::uint64_t>();
            record->image = *image;
            // The platform gets a copy of the pixels, while `record->image` keeps the table's
            // image for later set_icon calls.
            tray.icon = Image{.width = (*image)->width, .height = (*image)->height, .rgba = (*image)->rgba};
        }
        tray.id = record->id;
        tray.tooltip = record->tooltip;
        tray.title = record->title;
        tray.icon_as_template = record->icon_as_template;
        tray.show_menu_on_left_click = record->show_menu_on_left_click;
        // The icon's menu may be replaced later: an item's click is for the menu it shows now.
        std::weak_ptr<TrayRecord> weak_record = record;
        // The record is held weakly, so a click after the record is closed finds no tree, flips no
        // checks, and still sends "menu-event".
        TrayEvents events{.menu_event = activation(m_shared, app.state(),
                                                   [weak_record] {
                                                       auto held = weak_record.lock();
                                                       return held ? held->menu_node : nullptr;
                                                   }),
                          .icon_event = nullptr};
        // The platform icon is made before the record is stored, so if it fails no resource and no
        // map entry are left behind.
        if (auto made = app.add_tray(std::move(tray), std::move(events)); !made) {
            return std::unexpected(made.error());
        }
        const auto rid = m_shared->resources->add(record);
        m_shared->trays[record->id] = rid;
        return nlohmann::json{{"rid", rid}, {"id", record->id}};
    }

    Result<nlohmann::json> run(AppHandle& app, const Invocation& call) {
        const auto command = call.command_name();
        const auto& args = call.args();
        std::lock_guard lock(m_shared->mutex);
        if (command == "new") {
            return create(app, call);
        }
        // Both look up a tray by its id rather than by "rid"; get_by_id answers the resource id,
        // or null if there is none.
        if (command == "get_by_id" || command == "remove_by_id") {
            auto id = args.find("id");
            if (id == args.end() || !id->is_string()) {
                return std::unexpected(bad_args(call, "id", "expected a tray icon id"));
            }
            auto rid = rid_of(id->get<std::string>());
            if (command == "get_by_id") {
                return rid ? nlohmann::json(*rid) : nlohmann::json(nullptr);
            }
            if (!rid) {
                return fail("no tray icon with id `" + id->get<std::string>() + "`");
            }
            // The platform keeps the icon until the process ends; hidden, it is gone for the user.
            if (auto hidden = push(app, id->get<std::string>(), TrayChange{.visible = false}); !hidden) {
                return std::unexpected(hidden.error());
            }
            (void)m_shared->resources->close(*rid);
            m_shared->trays.erase(id->get<std::string>());
            return nlohmann::json(nullptr);
        }
        // Every other command addresses a tray by the resource id of its record.
        auto rid = args.find("rid");
        if (rid == args.end() || !rid->is_number_unsigned()) {
            return std::unexpected(bad_args(call, "rid", "expected a tray icon resource id"));
        }
        auto found = m_shared->resources->get<TrayRecord>(rid->get<std::uint64_t>());
        if (!found) {
            return std::unexpected(found.error());
        }
        TrayRecord& record = **found;
        auto optional_text = [&](const char* key,
                                 std::optional<std::string>& target) -> Result<nlohmann::json> {
            bool wrong = false;
            auto value = optional_string(args, key, wrong);
            if (wrong) {
                return std::unexpected(bad_args(call, key, "expected a string or null"));
            }
            target = value;
            return nlohmann::json(nullptr);
        };
        // For flags the value is required: a missing or non-boolean key fails.
        auto flag = [&](const char* key, bool& target) -> Result<nlohmann::json> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_boolean()) {
                return std::unexpected(bad_args(call, key, "expected true or false"));
            }
            target = it->get<bool>();
            return nlohmann::json(nullptr);
        };
        // For resource fields: absent or null clears the field, otherwise the id must name a live
        // resource of type T before it is kept.
        auto resource = [&]<class T>(const char* key,
                                     std::optional<std::uint64_t>& target) -> Result<nlohmann::json> {
            auto it = args.find(key);
            if (it == args.end() || it->is_null()) {
                target.reset();
                return nlohmann::json(nullptr);
            }
            if (!it->is_number_unsigned()) {
                return std::unexpected(bad_args(call, key, "expected a resource id or null"));
            }
            if (auto value = m_shared->resources->get<T>(it->get<std::uint64_t>()); !value) {
                return std::unexpected(value.error());
            }
            target = it->get<std::uint64_t>();
            return nlohmann::json(nullptr);
        };
        // Passes a change on to the platform icon once the record holds it.
        auto apply = [&](Result<nlohmann::json> recorded, TrayChange change) -> Result<nlohmann::json> {
            if (!recorded) {
                return recorded;
            }
            if (auto changed = push(app, record.id, change); !changed) {
                return std::unexpected(changed.error());
            }
            return recorded;
        };
        if (command == "set_icon") {
            auto recorded = resource.template operator()<detail::RgbaImage>("icon", record.icon);
            TrayChange change;
            // Only when the icon field was set does the change carry pixels, paired with the
            // width; without a named image, the app's tray image is sent.
            if (recorded) {
                if (record.icon) {
                    // If the image resource is gone, no image is held and the fallback is sent.
                    auto image = m_shared->resources->get<detail::RgbaImage>(*record.icon);
                    record.image = image ? *image : nullptr;
                } else {
                    record.image.reset();
                }
                const Image& fallback = app.context().tray_image;
                change.icon =
                    record.image
                        ? std::pair{record.image->rgba, record.image->width}
                        : std::pair{std::vector<std::uint8_t>(fallback.rgba.begin(), fallback.rgba.end()),
                                    fallback.width};
            }
            return apply(std::move(recorded), std::move(change));
        }
        if (command == "set_menu") {
            auto recorded = resource.template operator()<MenuNode>("menu", record.menu);
            if (!recorded) {
                return recorded;
            }
            // Cleared first so that a cleared menu, or one whose resource has gone, leaves no tree
            // held and no redraws for this icon.
            record.menu_node = nullptr;
            if (auto node = record.menu ? m_shared->resources->get<MenuNode>(*record.menu)
                                        : fail("the icon has no menu now")) {
                record.menu_node = *node;
            }
            // An empty Menu is sent when the icon has no menu, clearing the platform's menu.
            return apply(std::move(recorded),
                         TrayChange{.menu = record.menu_node ? snapshot(*record.menu_node) : Menu{}});
        }
        if (command == "set_tooltip" || command == "set_title") {
            if (command == "set_title") {
                auto recorded = optional_text("title", record.title);
                // A cleared title or tooltip reaches the platform as an empty string.
                return apply(std::move(recorded), TrayChange{.title = record.title.value_or("")});
            }
            auto recorded = optional_text("tooltip", record.tooltip);
            return apply(std::move(recorded), TrayChange{.tooltip = record.tooltip.value_or("")});
        }
        if (command == "set_temp_dir_path") {
            // The shell writes files there: only a directory the page names in full.
            if (auto path = args.find("path");
                path != args.end() && path->is_string() && !path->get<std::string>().starts_with('/')) {
                return std::unexpected(bad_args(call, "path", "expected an absolute directory path"));
            }
            auto recorded = optional_text("path", record.temp_dir_path);
            return apply(std::move(recorded), TrayChange{.temp_dir_path = record.temp_dir_path.value_or("")});
        }
        if (command == "set_visible") {
            // The page's keys differ from the record's names: "visible", "asTemplate" and
            // "onLeft".
            auto recorded = flag("visible", record.visible);
            return apply(std::move(recorded), TrayChange{.visible = record.visible});
        }
        // Both are kept and handed on; a platform may have no use for the first (see the backend).
        if (command == "set_icon_as_template") {
            auto recorded = flag("asTemplate", record.icon_as_template);
            return apply(std::move(recorded), TrayChange{.icon_as_template = record.icon_as_template});
        }
        if (command == "set_show_menu_on_left_click") {
            auto recorded = flag("onLeft", record.show_menu_on_left_click);
            return apply(std::move(recorded),
                         TrayChange{.show_menu_on_left_click = record.show_menu_on_left_click});
        }
        return fail("unknown command " + call.command());
    }

    std::shared_ptr<MenuShared> m_shared;
};

} // namespace

// Both groups get one MenuShared, so they share one lock and one counter, and a change to a menu
// redraws every tray showing it.
std::vector<std::unique_ptr<Plugin>> make_menu_command_groups(std::shared_ptr<ResourceTable> resources) {
    auto shared = std::make_shared<MenuShared>();
    shared->resources = std::move(resources);
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<MenuPlugin>(shared));
    plugins.push_back(std::make_unique<TrayPlugin>(shared));
    return plugins;
}

} // namespace vonu::shell
