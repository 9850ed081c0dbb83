// The parts of the stand-in shell that differ between the tests that use it: what the shell does
// with its agent when it starts and when it is asked to quit.
#pragma once

#include <string>

namespace norvanta::standin {

// Appends one line to the file named by NORVANTA_TEST_LOG, as UTF-8; nothing without it.
void record(const std::wstring& line);

// Called once at start, before the window exists, with the folder of the running shell.
void start_agent(const std::wstring& folder);

// Called on the quit message, before the shell exits.
void stop_agent();

}  // namespace norvanta::standin
