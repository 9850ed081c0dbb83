#pragma once
// Names shared by the Windows shell and its installer (packaging/windows/installer.nsi reads the
// two literals below out of this file when the setup is built, so keep each on one line in this
// form).
//
// A running shell is found by the class of its top-level main window, which exists (hidden or
// shown) for the whole life of the process. The registered quit message does what the tray's
// "Quit" does: stop the agent the shell owns and exit 0. The installer and uninstaller post it
// before they replace or remove the program's files.

namespace norvanta::config {

inline constexpr wchar_t kShellWindowClass[] = L"NorvantaLabelsAgent.Window";
inline constexpr wchar_t kShellQuitMessage[] = L"NorvantaLabelsAgent.Quit";

}  // namespace norvanta::config
