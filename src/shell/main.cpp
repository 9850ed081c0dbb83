// Process entry of the Norvanta Labels Agent desktop shell. It reads no arguments and no
// environment variables of its own.
#include "shell/shell.h"

int main() {
    norvanta::shell::run();
}
