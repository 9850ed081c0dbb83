#include "framework/ui_timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/ui_thread.h"

namespace norvanta::framework {

struct UiTimer::Shot {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;  // under mutex; read on the UI thread without it once posted
    bool done = false;       // UI thread
};

void UiTimer::start(std::chrono::milliseconds delay, std::function<void()> task) {
    cancel();
    auto shot = std::make_shared<Shot>();
    shot_ = shot;
    // The waiting thread ends as soon as the timer is cancelled, so that a long delay holds no
    // thread once it no longer matters.
    std::thread([shot, delay, task = std::move(task)]() mutable {
        {
            std::unique_lock lock(shot->mutex);
            if (shot->wake.wait_for(lock, delay, [&] { return shot->cancelled; })) return;
        }
        run_on_ui([shot, task = std::move(task)] {
            {
                std::lock_guard lock(shot->mutex);
                if (shot->cancelled) return;
            }
            shot->done = true;
            task();
        });
    }).detach();
}

void UiTimer::cancel() {
    if (!shot_) return;
    {
        std::lock_guard lock(shot_->mutex);
        shot_->cancelled = true;
    }
    shot_->wake.notify_all();
    shot_.reset();
}

bool UiTimer::pending() const {
    return shot_ && !shot_->done;
}

}  // namespace norvanta::framework
