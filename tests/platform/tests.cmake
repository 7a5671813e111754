# A stand-in for the programs the agent starts, which reports what it inherited.
add_executable(child_report ${CMAKE_CURRENT_LIST_DIR}/child_report.cpp)
if(TARGET platform_tests)
  # The Windows layer's pure parts (command lines, the TCP table's owner, the PowerShell scripts, the
  # management interface's value forms, the logon task's commands and
  # settings, the proxy choice, the reading of the chain engine's verdict, who
  # may read the session records, the file calls' next steps after an error,
  # the device names, the machine's architecture, the places' facts) are tested on this system too.
  target_sources(platform_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/src/platform/windows/cim_values.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/connection_owner.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/desktop_notice_script.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/device_names.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/file_error_steps.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/logon_task_commands.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/machine_arch.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/place_facts.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/program_data.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/record_security.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/server_trust.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/proxy_choice.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/windows_command_line.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/windows_shell_script.cpp)
  add_dependencies(platform_tests child_report)
  target_compile_definitions(platform_tests PRIVATE VK_CHILD_REPORT_EXE="$<TARGET_FILE:child_report>")
endif()

# VelkaroAgent.exe under Wine, driven from here: built when the Windows
# agent's path is given (scripts/test.sh does, after scripts/build-windows.sh).
set(VK_WINDOWS_AGENT_EXE "" CACHE FILEPATH "VelkaroAgent.exe to test under Wine; empty skips those tests")
if(VK_WINDOWS_AGENT_EXE)
  file(GLOB VK_WINE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/wine/*_test.cpp)
  add_executable(windows_agent_tests ${VK_WINE_TESTS})
  target_link_libraries(windows_agent_tests PRIVATE vk_test_support GTest::gtest_main)
  # The Windows build's test programs lie in its tests folder beside the agent.
  get_filename_component(VK_WINDOWS_BUILD_DIR ${VK_WINDOWS_AGENT_EXE} DIRECTORY)
  # The enrolled Windows agent's relay port, as its build chose it.
  vk_port_of_build(VK_WINDOWS_TEST_RELAY_PORT "${VK_WINDOWS_BUILD_DIR}" 28000)
  target_compile_definitions(windows_agent_tests PRIVATE VK_WINDOWS_AGENT_EXE="${VK_WINDOWS_AGENT_EXE}"
    VK_WINDOWS_TEST_PROGRAMS="${VK_WINDOWS_BUILD_DIR}/tests" VK_WINDOWS_TEST_RELAY_PORT=${VK_WINDOWS_TEST_RELAY_PORT})
  # Slows the syncs of the Wine process for the record's memory test.
  add_dependencies(windows_agent_tests slow_sync_preload)
  target_compile_definitions(windows_agent_tests PRIVATE VK_SLOW_SYNC_PRELOAD="$<TARGET_FILE:slow_sync_preload>")
  # Most share the test run's prefix: the resident tests its Task Scheduler,
  # ProgramData and the enrolled agent's relay port; the sessions its
  # account's Documents, where their records land. Each group runs one at a
  # time; the tests with a prefix of their own run beside anything.
  set(VK_WINE_RESIDENT_TESTS "WindowsResident.*")
  set(VK_WINE_SESSION_TESTS "WindowsSession*.*:WindowsAgentStalledRelay.*")
  # Thirty-two listings of a crowded folder at once keep the agent and its
  # wineserver busy: two processors' worth, and minutes on two loaded cores.
  set(VK_WINE_BUSY_TESTS "WindowsCallMemory.ListingsOfACrowdedFolder*")
  gtest_discover_tests(windows_agent_tests
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${VK_WINE_RESIDENT_TESTS}:${VK_WINE_SESSION_TESTS}:${VK_WINE_BUSY_TESTS}"
    PROPERTIES LABELS wine TIMEOUT 300)
  gtest_discover_tests(windows_agent_tests
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${VK_WINE_BUSY_TESTS}"
    PROPERTIES LABELS wine TIMEOUT 900 PROCESSORS 2)
  gtest_discover_tests(windows_agent_tests
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${VK_WINE_RESIDENT_TESTS}"
    PROPERTIES LABELS wine TIMEOUT 300 RESOURCE_LOCK wine_prefix_task_scheduler)
  gtest_discover_tests(windows_agent_tests
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${VK_WINE_SESSION_TESTS}"
    PROPERTIES LABELS wine TIMEOUT 300 RESOURCE_LOCK wine_prefix_documents)
endif()
