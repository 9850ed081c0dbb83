# Shell start-up figures: the shell against a bare WebKitGTK program showing the same page.
if(TARGET norvanta_labels_agent AND NORVANTA_FRAMEWORK_BACKEND STREQUAL "gtk")
    pkg_check_modules(NORVANTA_BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
    pkg_check_modules(NORVANTA_BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
    add_executable(norvanta_bench_bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
    target_link_libraries(norvanta_bench_bare_webview PRIVATE PkgConfig::NORVANTA_BENCH_GTK
                                                              PkgConfig::NORVANTA_BENCH_WEBKIT)
endif()
