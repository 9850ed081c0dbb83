// Settings an administrator makes for every user of the computer.
#pragma once

#include <optional>
#include <string>

#include "os/error.h"

namespace norvanta::os {

// Where this platform keeps the machine's update policy, as the log names it: the registry value
// UpdateMode (REG_SZ) of HKLM\Software\Policies\Norvanta\Labels Agent on Windows, the
// `updateMode` of /etc/norvanta/labels-agent.json on Linux.
[[nodiscard]] std::string update_policy_location();

// The update mode the administrator set, as written ("off", "auto", ...); nothing when no policy
// is set; the reason when one is there but cannot be read (a file that is not a JSON object, a
// value that is not text).
[[nodiscard]] Result<std::optional<std::string>> read_update_policy();

// Whether this user can run an installer for every user of the computer: an administrator,
// whether already elevated or able to be asked for it. A standard user is not.
[[nodiscard]] bool user_can_install_for_all_users();

}  // namespace norvanta::os
