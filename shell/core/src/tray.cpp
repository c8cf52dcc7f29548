/*
 * Parses accelerator strings such as CmdOrCtrl+Shift+S and builds shared MenuItem nodes for tray
 * menus. parse_accelerator splits on plus signs, reads every token but the last as a modifier and
 * checks the last with valid_key. make_menu_item and make_check_item fail with the parser's error
 * when an accelerator is given and is invalid. Separators take ids from a process-wide counter so
 * each one is distinct.
 */
#include "vonu/shell/tray.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace vonu::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking each byte as unsigned char keeps bytes above 127 valid for std::tolower.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A one-character key must be a letter, a digit or one of the listed punctuation marks. Longer
// keys are matched without regard to case against the named keys or F1 to F24, so F24 passes while
// F25 and f0 fail. A plus key can only be written as plus, because + separates tokens.
bool valid_key(std::string_view key) {
    if (key.size() == 1) {
        return std::isalnum(static_cast<unsigned char>(key[0])) != 0 || std::string_view("-=[];',./`\\").find(key[0]) != std::string_view::npos;
    }
    static constexpr std::string_view named[] = {"space", "enter", "return", "tab", "backspace", "delete",
                                                 "escape", "esc", "up", "down", "left", "right", "home",
                                                 "end", "pageup", "pagedown", "insert", "plus"};
    const std::string name = lower(key);
    if (std::ranges::find(named, std::string_view(name)) != std::end(named)) {
        return true;
    }
    if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
        const int number = std::stoi(name.substr(1));
        return number >= 1 && number <= 24;
    }
    return false;
}

} // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator accelerator;
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    // The loop uses <= so the token after the last plus is read; Ctrl+ therefore ends in an empty
    // key token and fails below, and an empty text is one empty token that fails the same way.
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            plus = text.size();
        }
        tokens.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    if (tokens.empty() || tokens.back().empty()) {
        return fail("invalid accelerator `" + std::string(text) + "`: no key");
    }
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const std::string token = lower(tokens[i]);
        // CmdOrCtrl and its long form always map to control here, while cmd and command map to
        // super. Repeating a modifier has no further effect.
        if (token == "cmdorctrl" || token == "commandorcontrol" || token == "ctrl" || token == "control") {
            accelerator.modifiers |= modifier::control;
        } else if (token == "cmd" || token == "command" || token == "super" || token == "meta") {
            accelerator.modifiers |= modifier::super;
        } else if (token == "shift") {
            accelerator.modifiers |= modifier::shift;
        } else if (token == "alt" || token == "option") {
            accelerator.modifiers |= modifier::alt;
        } else {
            return fail("invalid accelerator `" + std::string(text) + "`: unknown modifier `" +
                        std::string(tokens[i]) + "`");
        }
    }
    if (!valid_key(tokens.back())) {
        return fail("invalid accelerator `" + std::string(text) + "`: unknown key `" + std::string(tokens.back()) +
                    "`");
    }
    // The key keeps the case it was written in; only its validation ignores case.
    accelerator.key = std::string(tokens.back());
    return accelerator;
}

Result<MenuEntry> make_menu_item(std::string id, std::string text, std::optional<std::string> accelerator) {
    auto item = std::make_shared<MenuItem>();
    item->kind = MenuItem::Kind::item;
    item->id = std::move(id);
    item->text = std::move(text);
    // With no accelerator, both accelerator fields keep their defaults.
    if (accelerator) {
        auto parsed = parse_accelerator(*accelerator);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        item->accelerator = std::move(*parsed);
        item->accelerator_text = std::move(accelerator);
    }
    return MenuEntry(std::move(item));
}

Result<MenuEntry> make_check_item(std::string id, std::string text, bool checked,
                                  std::optional<std::string> accelerator) {
    auto item = make_menu_item(std::move(id), std::move(text), std::move(accelerator));
    if (!item) {
        return item;
    }
    // The check item is a copy of the plain item built above, so it passes the same accelerator
    // validation; only kind and checked change.
    auto check = std::make_shared<MenuItem>(**item);
    check->kind = MenuItem::Kind::check;
    check->checked = checked;
    return MenuEntry(std::move(check));
}

// Submenus take no accelerator and cannot fail.
MenuEntry make_submenu(std::string id, std::string text, std::vector<MenuEntry> items) {
    auto item = std::make_shared<MenuItem>();
    item->kind = MenuItem::Kind::submenu;
    item->id = std::move(id);
    item->text = std::move(text);
    item->items = std::move(items);
    return item;
}

MenuEntry make_separator() {
    // The counter starts at 1 and is atomic, so separators made on any thread get distinct ids
    // such as separator-1 and separator-2.
    static std::atomic<std::uint64_t> next{1};
    auto item = std::make_shared<MenuItem>();
    item->kind = MenuItem::Kind::separator;
    item->id = "separator-" + std::to_string(next++);
    return item;
}

} // namespace vonu::shell
