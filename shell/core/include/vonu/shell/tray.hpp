// Menus, tray icons and global hot keys as the shell offers them to the product.
//
// Menu items are shared values: one item may stand in a menu more than once (a separator placed
// twice is one item). Accelerators use the shell's syntax ("CmdOrCtrl+Shift+A": CmdOrCtrl is
// Control here) and are checked when the item is made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vonu/shell/config.hpp"
#include "vonu/shell/error.hpp"

namespace vonu::shell {

struct Accelerator {
    std::uint8_t modifiers = 0; // Modifiers bits below
    std::string key;            // "A", "F5", "Space", ...
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

namespace modifier {
inline constexpr std::uint8_t shift = 1u << 0u;
inline constexpr std::uint8_t control = 1u << 1u;
inline constexpr std::uint8_t alt = 1u << 2u;
inline constexpr std::uint8_t super = 1u << 3u;
} // namespace modifier

// Parses the shell's accelerator syntax: modifiers and one key joined by "+".
Result<Accelerator> parse_accelerator(std::string_view text);

struct MenuItem {
    enum class Kind { item, separator, check, submenu };
    Kind kind = Kind::item;
    std::string id;
    std::string text;
    // As written by the product, and parsed.
    std::optional<std::string> accelerator_text;
    std::optional<Accelerator> accelerator;
    bool enabled = true;
    // Check items only.
    bool checked = false;
    // Submenus only: the entries the item opens.
    std::vector<std::shared_ptr<const MenuItem>> items;
};
using MenuEntry = std::shared_ptr<const MenuItem>;

Result<MenuEntry> make_menu_item(std::string id, std::string text, std::optional<std::string> accelerator);
MenuEntry make_separator();
Result<MenuEntry> make_check_item(std::string id, std::string text, bool checked,
                                  std::optional<std::string> accelerator);
MenuEntry make_submenu(std::string id, std::string text, std::vector<MenuEntry> items);

struct Menu {
    std::vector<MenuEntry> entries;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::released;
    // Where the pointer was on the screen, as the tray host reports it.
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct TrayOptions {
    std::string id;
    Image icon;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    bool icon_as_template = false;
    bool show_menu_on_left_click = true;
    Menu menu;
};

struct TrayEvents {
    std::function<void(const std::string& item_id)> menu_event;
    std::function<void(const TrayIconEvent& event)> icon_event;
};

// A global hot key: modifiers and the physical key by its position on a US keyboard ("KeyA").
struct HotKey {
    std::uint8_t modifiers = 0;
    std::string code;
    friend bool operator==(const HotKey&, const HotKey&) = default;
};
enum class HotKeyState { pressed, released };

} // namespace vonu::shell
