/*
 * Starts a thread with the requested stack size, runs the task on it and joins it. The pthread
 * calls return their error codes directly, without errno.
 */
#include "os/thread.h"

#include <pthread.h>

namespace norvanta::os {

Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> task) {
    pthread_attr_t attributes;
    if (const int rc = pthread_attr_init(&attributes); rc != 0) {
        return std::unexpected(system_error_text(rc));
    }
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attributes,
            [](void* data) -> void* {
                (*static_cast<std::function<void()>*>(data))();
                return nullptr;
            },
            &task);
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) return std::unexpected(system_error_text(rc));
    // The thread uses `task` by address, so this frame must outlive it.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace norvanta::os
