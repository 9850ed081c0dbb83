// Ownership of a started child, the same on every platform: moving hands the handle over and
// leaves the source empty; destroying releases it without stopping the process.
#include "os/process.h"

#include <utility>

namespace norvanta::os {

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, NO_HANDLE)),
      group_(std::exchange(other.group_, NO_HANDLE)),
      reaped_(std::exchange(other.reaped_, false)),
      exit_code_(other.exit_code_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        handle_ = std::exchange(other.handle_, NO_HANDLE);
        group_ = std::exchange(other.group_, NO_HANDLE);
        reaped_ = std::exchange(other.reaped_, false);
        exit_code_ = other.exit_code_;
    }
    return *this;
}

Process::~Process() {
    release();
}

}  // namespace norvanta::os
