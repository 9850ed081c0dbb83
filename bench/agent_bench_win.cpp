// The Windows program measures the probe and the agent's start (the portable figures) only: the
// detection and copy figures compare against POSIX tools and say nothing new under Wine, whose
// sockets and files are the host's.
#include <filesystem>

#include "bench/agent_bench.h"

namespace norvanta::bench {

void platform_figures(const std::filesystem::path&) {}

}  // namespace norvanta::bench
