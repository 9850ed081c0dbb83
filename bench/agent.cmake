# Agent supervision figures: probe round trip, detection latency, promotion versus cp.
add_executable(norvanta_bench_agent ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp)
target_link_libraries(norvanta_bench_agent PRIVATE norvanta::agent Threads::Threads)
