// COM for the shell's verbs (ShellExecute and friends) on the calling thread, for the Windows
// files of this and the layers above. Undone when the scope ends, if it was this scope's start.
#pragma once

#include <objbase.h>

namespace norvanta::os::win {

class ComScope {
  public:
    ComScope()
        : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT result_;
};

}  // namespace norvanta::os::win
