// Giving memory back while the program sits idle in the background.
#pragma once

#include "os/error.h"

namespace norvanta::os {

// The program expects to sit idle for a while: what it holds only because it ran code lately is
// handed back to the system. On Linux, the pages of read-only file mappings (program and library
// code, constant data) that no other process maps are reclaimed, to be read from their files
// again when used; on Windows, the working set is trimmed. Nothing the program has written is
// lost either way. The error is the system's text; nothing depends on this succeeding.
[[nodiscard]] Status page_out_idle_memory();

}  // namespace norvanta::os
