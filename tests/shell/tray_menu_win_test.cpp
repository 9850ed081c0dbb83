// The shell's tray menu as the Win32 backend makes it for its pop-up: the items read back
// through the menu API, in order, with the version line greyed and "Start agent" left out while
// the agent runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "framework/win32/win32_backend.h"
#include "shell/shell.h"

namespace norvanta::shell {
namespace {

namespace win32 = framework::backend::win32;

TEST(TrayPopupMenu, CarriesTheVersionLineAndTheSupportReport) {
    const auto items = tray_menu_items("Norvanta Labels Agent", "2.4.16");
    HMENU menu = win32::tray_popup_menu(items);
    ASSERT_NE(menu, nullptr);
    struct Row {
        std::wstring label;
        bool greyed;
        UINT command;  // the index in `items` after the first command id
    };
    const std::vector<Row> expected = {
        {L"Norvanta Labels Agent 2.4.16", true, 0}, {L"Open Agent", false, 1}, {L"Hide", false, 3},
        {L"Save support report\u2026", false, 4},   {L"Quit", false, 5},
    };
    ASSERT_EQ(::GetMenuItemCount(menu), static_cast<int>(expected.size()));
    for (UINT i = 0; i < expected.size(); ++i) {
        wchar_t text[128] = {};
        ASSERT_GT(::GetMenuStringW(menu, i, text, 128, MF_BYPOSITION), 0) << i;
        EXPECT_EQ(std::wstring(text), expected[i].label) << i;
        const UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
        EXPECT_EQ((state & MF_GRAYED) != 0, expected[i].greyed) << i;
        EXPECT_EQ(::GetMenuItemID(menu, static_cast<int>(i)),
                  win32::TRAY_FIRST_MENU_COMMAND + expected[i].command)
            << i;
    }
    ::DestroyMenu(menu);

    // Once the agent is down, "Start agent" comes after "Open Agent".
    auto down = items;
    down[2].visible = true;
    menu = win32::tray_popup_menu(down);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(::GetMenuItemCount(menu), 6);
    wchar_t text[128] = {};
    ASSERT_GT(::GetMenuStringW(menu, 2, text, 128, MF_BYPOSITION), 0);
    EXPECT_EQ(std::wstring(text), L"Start agent");
    ::DestroyMenu(menu);
}

}  // namespace
}  // namespace norvanta::shell
