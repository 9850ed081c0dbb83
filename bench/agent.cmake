# Agent supervision figures: agent start to healthy and the probe round trip on every platform,
# and on POSIX systems detection latency and promotion versus cp.
add_executable(norvanta_bench_agent ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/agent_bench_${NORVANTA_OS_SUFFIX}.cpp)
target_include_directories(norvanta_bench_agent PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(norvanta_bench_agent PRIVATE norvanta::agent norvanta::agent_relay
                                                   norvanta::curl Threads::Threads)
