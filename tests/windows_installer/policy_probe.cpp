// Prints what the Windows program reads of the machine's update policy, one line each, for the
// MSI test under Wine, which sets the policy's registry value in its prefix:
//   policy none | policy value <text> | policy error <reason>
//   location <where the policy lives>
//   can install for all users: yes|no
#include <cstdio>

#include "os/policy.h"

int wmain() {
    const auto policy = norvanta::os::read_update_policy();
    if (!policy) {
        std::printf("policy error %s\n", policy.error().c_str());
    } else if (!*policy) {
        std::printf("policy none\n");
    } else {
        std::printf("policy value %s\n", (*policy)->c_str());
    }
    std::printf("location %s\n", norvanta::os::update_policy_location().c_str());
    std::printf("can install for all users: %s\n",
                norvanta::os::user_can_install_for_all_users() ? "yes" : "no");
    return 0;
}
