// What the stand-in web view of the backend test saw.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace norvanta::framework::backend::win32 {

struct StubRecord {
    std::wstring user_data_folder;
    std::vector<std::string> loaded;
    std::vector<std::string> scripts;
    RECT last_bounds{};
    bool visible = true;
};

StubRecord& stub_record();

}  // namespace norvanta::framework::backend::win32
