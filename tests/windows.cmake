# The Windows build's suite, run under Wine by ctest: the tests of portable
# code that need no Linux program beside them, and the Windows platform
# layer's own tests. What Wine lacks (PowerShell, the elevation dialog,
# schtasks /create, taskkill /T) is tested through its argument builders.
set(VK_PORTABLE_TESTS
  core/app_test.cpp
  core/command_line_test.cpp
  core/context_test.cpp
  core/path_text_test.cpp
  core/relay_address_test.cpp
  core/text_test.cpp
  platform/cim_values_test.cpp
  platform/connection_owner_test.cpp
  platform/desktop_notice_script_test.cpp
  platform/device_names_test.cpp
  platform/file_error_steps_test.cpp
  platform/first_entries_test.cpp
  platform/bounded_call_test.cpp
  platform/logon_task_commands_test.cpp
  platform/machine_arch_test.cpp
  platform/place_facts_test.cpp
  platform/process_lineage_test.cpp
  platform/proxy_choice_test.cpp
  platform/program_data_test.cpp
  platform/record_security_test.cpp
  platform/server_trust_test.cpp
  platform/windows_command_line_test.cpp
  platform/windows_shell_script_test.cpp
  policy/agent_reach_test.cpp
  policy/journal_test.cpp
  policy/left_programs_test.cpp
  policy/places_difference_test.cpp
  policy/prompts_test.cpp
  policy/record_html_test.cpp
  policy/secret_reads_test.cpp
  relay/call_handling_test.cpp
  relay/messages_test.cpp
  relay/pairing_test.cpp
  relay/proxy_sign_in_test.cpp
  relay/relay_loop_test.cpp
  resident/rights_refusal_test.cpp
  resident/support_notice_test.cpp
  tools/cap_writer_test.cpp
  tools/jpeg_encoder_test.cpp
  ui/page_guard_test.cpp
  tools/text_decoding_test.cpp)
list(TRANSFORM VK_PORTABLE_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
file(GLOB VK_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/*_test.cpp)

add_library(vk_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/scripted_relay.cpp)
target_include_directories(vk_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support/windows)
target_link_libraries(vk_test_support PUBLIC vk_agent GTest::gtest GTest::gmock)
# With an enrollment secret, so the resident commands get past that check.
# The relay is a loopback port of its own, apart from the Linux resident
# tests' port, since both suites may run at once.
vk_port_of_build(VK_WINDOWS_TEST_RELAY_PORT "${CMAKE_BINARY_DIR}" 28000)
set(VK_EXE_DEFAULT_RELAY "ws://127.0.0.1:${VK_WINDOWS_TEST_RELAY_PORT}/agent/connect")
set(VK_EXE_ENROLL_SECRET "vk-test-enroll-5c1f08e2")
set(VK_WINDOWS_TEST_SETTINGS ${CMAKE_BINARY_DIR}/generated/test/enrolled_settings.cpp)
configure_file(${CMAKE_SOURCE_DIR}/src/core/executable_settings.cpp.in ${VK_WINDOWS_TEST_SETTINGS} @ONLY)
target_sources(vk_test_support INTERFACE ${VK_WINDOWS_TEST_SETTINGS})

add_executable(windows_tests ${VK_PORTABLE_TESTS} ${VK_WINDOWS_TESTS})
# The Linux layer's pure parts, tested on this system too.
target_sources(windows_tests PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/linux/process_lineage.cpp)
target_link_libraries(windows_tests PRIVATE vk_test_support GTest::gtest_main)
# Runs the command runner's scripts in place of PowerShell, which Wine lacks;
# the runner's tests find it beside themselves.
add_executable(stand_in_powershell ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/stand_in_powershell.cpp)
target_link_options(stand_in_powershell PRIVATE -municode)
target_link_libraries(stand_in_powershell PRIVATE ws2_32)
# schtasks.exe and a running agent for the resident tests, found beside them.
add_executable(stand_in_schtasks ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/stand_in_schtasks.cpp)
target_link_options(stand_in_schtasks PRIVATE -municode)
target_link_libraries(stand_in_schtasks PRIVATE ole32 oleaut32 taskschd)
add_dependencies(windows_tests stand_in_powershell stand_in_schtasks)

# The agent with that secret and relay, for resident mode end to end under
# Wine (tests/platform/wine, driven from the Linux build).
add_executable(VelkaroAgentEnrolled ${CMAKE_SOURCE_DIR}/src/main_windows.cpp ${VK_WINDOWS_TEST_SETTINGS}
  ${VK_WINDOWS_RESOURCES})
target_link_options(VelkaroAgentEnrolled PRIVATE -municode)
target_link_libraries(VelkaroAgentEnrolled PRIVATE vk_agent)
vk_delay_load_system_libraries(VelkaroAgentEnrolled)
# Wine passes no Unix "VK_" variable on, so the agent gets "VK_DIR" through it.
add_executable(with_environment ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/with_environment.cpp)
target_link_options(with_environment PRIVATE -municode)
add_dependencies(windows_tests VelkaroAgentEnrolled with_environment)
# For the trust tests of tests/platform/wine: the current user's certificate
# stores set as a test asks, and a library planted where OpenSSL might load it.
add_executable(trust_store ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/trust_store.cpp)
target_link_options(trust_store PRIVATE -municode)
target_link_libraries(trust_store PRIVATE crypt32)
add_library(planted_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/planted_module.cpp)
set_target_properties(planted_module PROPERTIES PREFIX "")
add_dependencies(windows_tests trust_store planted_module)
# For the proxy sign-in test of tests/platform/wine: the account's password
# where Wine's NTLM looks for it.
add_executable(stored_credential ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/stored_credential.cpp)
target_link_options(stored_credential PRIVATE -municode)
target_link_libraries(stored_credential PRIVATE advapi32)
add_dependencies(windows_tests stored_credential)
# Gives up its console through the platform layer, for the console test.
add_executable(console_leaver ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/console_leaver.cpp ${VK_WINDOWS_TEST_SETTINGS})
target_link_options(console_leaver PRIVATE -municode)
target_link_libraries(console_leaver PRIVATE vk_agent)
add_dependencies(windows_tests console_leaver)
# Ends a running agent as a logoff does, for the end-of-session test.
add_executable(session_ender ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/session_ender.cpp)
target_link_options(session_ender PRIVATE -municode)
target_link_libraries(session_ender PRIVATE user32)
add_dependencies(windows_tests session_ender)

# Found at test time, so the build itself never needs Wine. The suite shares
# one prefix: the resident tests its Task Scheduler, its ProgramData and the
# enrolled agent's relay port, so ctest runs them one at a time. Two run
# alone: the proxy test changes the account's proxy settings, which every
# dial reads, and the running-copies test ends every process of the test
# program's own file but itself, which is every other test running then.
set(VK_WINE_ALONE "WindowsProxy.*:WindowsResident.EndRunningCopiesEndsTheCopiesAndWhatTheyStartedOnly")
# The places test makes a task and reads every folder's: it waits for the
# resident tests' Task Scheduler, whose logon task a second reading would miss.
set(VK_WINE_TASK_SCHEDULER "WindowsResident.*:WindowsPlaces.*")
gtest_discover_tests(windows_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  TEST_FILTER "-${VK_WINE_TASK_SCHEDULER}:${VK_WINE_ALONE}"
  PROPERTIES LABELS windows TIMEOUT 120)
gtest_discover_tests(windows_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  TEST_FILTER "${VK_WINE_TASK_SCHEDULER}-${VK_WINE_ALONE}"
  PROPERTIES LABELS windows TIMEOUT 120 RESOURCE_LOCK wine_prefix_task_scheduler)
gtest_discover_tests(windows_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  TEST_FILTER "${VK_WINE_ALONE}"
  PROPERTIES LABELS windows TIMEOUT 120 RUN_SERIAL TRUE)
