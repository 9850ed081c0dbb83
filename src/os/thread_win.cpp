#include <windows.h>
// After windows.h:
#include <process.h>

#include <cstdint>

#include "os/thread.h"

namespace norvanta::os {

Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> task) {
    // The size is the stack's reservation, as on POSIX, not the part committed at once. The C
    // runtime's thread start keeps its per-thread state right for the task.
    const auto size = static_cast<unsigned>(stack_size);
    const std::uintptr_t thread = ::_beginthreadex(
        nullptr, size,
        [](void* data) -> unsigned {
            (*static_cast<std::function<void()>*>(data))();
            return 0;
        },
        &task, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) return std::unexpected(system_error_text(static_cast<int>(::GetLastError())));
    auto handle = reinterpret_cast<HANDLE>(thread);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
    return {};
}

}  // namespace norvanta::os
