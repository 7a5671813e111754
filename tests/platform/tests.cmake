# A stand-in for the programs the agent starts, which reports what it inherited.
add_executable(child_report ${CMAKE_CURRENT_LIST_DIR}/child_report.cpp)
if(TARGET platform_tests)
  add_dependencies(platform_tests child_report)
  target_compile_definitions(platform_tests PRIVATE VK_CHILD_REPORT_EXE="$<TARGET_FILE:child_report>")
endif()
