# norvanta_add_test(NAME <name> COMMAND <cmd...> [NETNS] [DISPLAY] [LABELS <l...>] [TIMEOUT <s>])
#
# NETNS: the test uses the fixed agent port. As root it runs in a network namespace of its own,
# so such tests still run in parallel; otherwise they are serialised on one resource lock.
# DISPLAY: a Windows test that makes windows; under Wine it gets the run's X server
# (scripts/windows-test.sh, scripts/wine-run.sh).
function(norvanta_add_test)
    cmake_parse_arguments(T "NETNS;DISPLAY" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
    if(T_DISPLAY)
        list(APPEND T_ENVIRONMENT NORVANTA_NEEDS_DISPLAY=1)
    endif()
    if(CMAKE_CROSSCOMPILING AND NORVANTA_TEST_PORT_OWNER)
        # Wine's socket tables name no owners: the programs of a Windows test build (the real
        # shell and its agent start among them) take the agent port as this user's unless a test
        # says otherwise.
        list(APPEND T_ENVIRONMENT NORVANTA_TEST_PORT_OWNER=self)
    endif()
    set(cmd ${T_COMMAND})
    # CTest puts the emulator only before a bare target name; our commands name the file.
    if(CMAKE_CROSSCOMPILING_EMULATOR AND cmd MATCHES "^\\$<TARGET_FILE:")
        list(PREPEND cmd ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    set(lock "")
    if(T_NETNS AND CMAKE_CROSSCOMPILING)
        # Programs under Wine share the host's network: the port is taken in turn.
        set(lock "agent-port-49210")
    elseif(T_NETNS)
        execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(uid STREQUAL "0")
            set(cmd ${CMAKE_SOURCE_DIR}/scripts/in-netns.sh ${cmd})
        else()
            set(lock "agent-port-49210")
        endif()
    endif()
    add_test(NAME ${T_NAME} COMMAND ${cmd})
    if(lock)
        set_property(TEST ${T_NAME} PROPERTY RESOURCE_LOCK ${lock})
    endif()
    if(T_LABELS)
        set_property(TEST ${T_NAME} PROPERTY LABELS ${T_LABELS})
    endif()
    if(T_TIMEOUT)
        set_property(TEST ${T_NAME} PROPERTY TIMEOUT ${T_TIMEOUT})
    else()
        set_property(TEST ${T_NAME} PROPERTY TIMEOUT 300)
    endif()
    if(T_ENVIRONMENT)
        set_property(TEST ${T_NAME} PROPERTY ENVIRONMENT ${T_ENVIRONMENT})
    endif()
endfunction()
