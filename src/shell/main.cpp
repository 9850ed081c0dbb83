// Process entry of the Norvanta Labels Agent desktop shell. It knows two arguments of its own
// ("--background" at sign-in, "--restarted" after its own restart) and ignores any other.
#include <string_view>
#include <vector>

#include "os/process.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    // Before anything loads a library on demand.
    norvanta::os::restrict_library_search();
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    norvanta::shell::run(norvanta::shell::parse_arguments(args));
}
