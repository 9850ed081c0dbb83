// The agent bench's table and timing helpers, shared by its portable and platform parts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace norvanta::bench {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start);
double percentile(std::vector<double> values, double p);
void row(const char* what, const std::string& figure, const std::string& note = "");
std::string fmt(double value, const char* unit);

// The figures only one platform measures (its own sockets and copy tools); `scratch` is a folder
// on the disk to measure.
void platform_figures(const std::filesystem::path& scratch);

}  // namespace norvanta::bench
