# A stand-in for the programs the agent starts, which reports what it inherited.
add_executable(child_report ${CMAKE_CURRENT_LIST_DIR}/child_report.cpp)
if(TARGET platform_tests)
  # The Windows layer's pure parts (command lines, the TCP table's owner, the PowerShell scripts, the
  # management interface's value forms, the logon task's commands and
  # settings, the proxy choice, the reading of the chain engine's verdict) are
  # tested on this system too.
  target_sources(platform_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/src/platform/windows/cim_values.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/connection_owner.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/desktop_notice_script.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/logon_task_commands.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/windows/program_data.cpp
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
  target_compile_definitions(windows_agent_tests PRIVATE VK_WINDOWS_AGENT_EXE="${VK_WINDOWS_AGENT_EXE}"
    VK_WINDOWS_TEST_PROGRAMS="${VK_WINDOWS_BUILD_DIR}/tests")
  gtest_discover_tests(windows_agent_tests
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS wine TIMEOUT 300)
endif()
