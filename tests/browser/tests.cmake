# Browser tests of the control page: Debian's chromium driven by
# playwright-core (installed by scripts/setup.sh) against ui_fixture, an agent
# whose session the test scripts steer.
add_executable(ui_fixture ${CMAKE_CURRENT_LIST_DIR}/ui_fixture.cpp)
target_link_libraries(ui_fixture PRIVATE vk_test_support)

find_program(VK_NODE node)
if(VK_NODE)
  add_test(NAME browser.control_page
    COMMAND ${VK_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/control_page.test.mjs)
  set_tests_properties(browser.control_page PROPERTIES
    LABELS browser
    TIMEOUT 300
    ENVIRONMENT "VK_UI_FIXTURE=$<TARGET_FILE:ui_fixture>;VK_BROWSER_ARTIFACTS=${CMAKE_CURRENT_LIST_DIR}/artifacts")
endif()

# The session record opened in the same browser: record_fixture writes one
# full of hostile texts.
add_executable(record_fixture ${CMAKE_CURRENT_LIST_DIR}/record_fixture.cpp)
target_link_libraries(record_fixture PRIVATE vk_test_support)
if(VK_NODE)
  add_test(NAME browser.session_record
    COMMAND ${VK_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/session_record.test.mjs)
  set_tests_properties(browser.session_record PROPERTIES
    LABELS browser
    TIMEOUT 120
    ENVIRONMENT "VK_RECORD_FIXTURE=$<TARGET_FILE:record_fixture>;VK_BROWSER_ARTIFACTS=${CMAKE_CURRENT_LIST_DIR}/artifacts")
endif()
