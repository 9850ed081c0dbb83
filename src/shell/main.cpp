// Process entry of the Norvanta Labels Agent desktop shell. It reads no arguments and no
// environment variables of its own.
#include "os/process.h"
#include "shell/shell.h"

int main() {
    // Before anything loads a library on demand.
    norvanta::os::restrict_library_search();
    norvanta::shell::run();
}
