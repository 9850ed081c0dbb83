// A one-shot timer whose task runs on the UI thread. Portable: the wait happens on a thread of
// its own, and run_on_ui brings the task back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace norvanta::framework {

class UiTimer {
  public:
    UiTimer() = default;
    ~UiTimer() { cancel(); }
    UiTimer(const UiTimer&) = delete;
    UiTimer& operator=(const UiTimer&) = delete;

    // Runs `task` on the UI thread after `delay`, unless cancel() or another start() comes
    // first. Any earlier start is cancelled. UI thread.
    void start(std::chrono::milliseconds delay, std::function<void()> task);
    // The pending task, if any, will not run. UI thread.
    void cancel();
    [[nodiscard]] bool pending() const;

    struct Shot;

  private:
    std::shared_ptr<Shot> shot_;
};

}  // namespace norvanta::framework
