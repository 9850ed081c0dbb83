// How the backends bring a failed web engine back: a reload budget shared by every kind of page
// failure, and the waits between attempts to rebuild the engine. Portable; UI thread.
#pragma once

#include <chrono>
#include <deque>

namespace norvanta::framework {

// At most `limit` reloads within any `span`: a page that fails again at once is not reloaded in
// a loop. One failure is counted once, however often the engine reports it.
class ReloadBudget {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int LIMIT = 3;
    static constexpr std::chrono::seconds SPAN{60};

    // Spends one reload at `now`; false when none is left in the span.
    [[nodiscard]] bool take(Clock::time_point now) {
        while (!spent_.empty() && now - spent_.front() >= SPAN) spent_.pop_front();
        if (static_cast<int>(spent_.size()) >= LIMIT) return false;
        spent_.push_back(now);
        return true;
    }

  private:
    std::deque<Clock::time_point> spent_;
};

// The waits before each new attempt to build the engine after its browser process ended: 1, 2
// and 4 s, then no more attempts.
inline constexpr std::chrono::milliseconds ENGINE_RETRY_WAITS[] = {std::chrono::milliseconds(1000),
                                                                   std::chrono::milliseconds(2000),
                                                                   std::chrono::milliseconds(4000)};

}  // namespace norvanta::framework
