#include <windows.h>

#include <string>

#include "os/memory.h"

namespace norvanta::os {

Status page_out_idle_memory() {
    // Both sizes at their "all ones" value trim the working set: the pages stay committed and
    // come back on the next touch.
    if (::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1),
                                   static_cast<SIZE_T>(-1)) == 0) {
        return std::unexpected("the working set cannot be trimmed (error " +
                               std::to_string(::GetLastError()) + ")");
    }
    return {};
}

}  // namespace norvanta::os
