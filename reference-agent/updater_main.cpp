// Placeholder for the agent bundle's updater program. The desktop shell keeps a copy of it in the
// install root and never starts it; run by hand, it says what it is and exits.
#include <cstdio>

int main() {
    std::puts("updater: placeholder of the Norvanta label agent bundle; it updates nothing.");
    return 0;
}
