// Downloaded release bytes: the installer kind is recognised or not, archives are read or refused,
// never a crash, and whatever comes out is an installer of the kind asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvanta::updater;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)detect_installer(input);
    if (is_zip_archive(input) != input.starts_with(std::string_view("PK\x03\x04", 4))) std::abort();
    for (auto kind :
         {InstallerKind::Run, InstallerKind::Deb, InstallerKind::Nsis, InstallerKind::Msi}) {
        auto installer = installer_from_download(input, kind);
        if (installer && detect_installer(*installer) != kind) std::abort();
    }
    return 0;
}
