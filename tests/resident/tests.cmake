# Test programs link the build's own relay default and secret, as the agent does.
target_sources(vk_test_support INTERFACE ${VK_EXECUTABLE_SETTINGS})

# A test-only agent with an enrollment secret, whose default relay is a local
# port where a test can listen, so resident mode runs end to end on loopback.
set(VK_TEST_ENROLL_SECRET "vk-test-enroll-5c1f08e2")
# Below the ephemeral range, so no outgoing connection holds it.
vk_port_of_build(VK_TEST_RELAY_PORT "${CMAKE_BINARY_DIR}" 24000)

function(vk_add_enrolled_agent)
  set(VK_EXE_DEFAULT_RELAY "ws://127.0.0.1:${VK_TEST_RELAY_PORT}/agent/connect")
  set(VK_EXE_ENROLL_SECRET "${VK_TEST_ENROLL_SECRET}")
  set(settings ${CMAKE_BINARY_DIR}/generated/test/enrolled_settings.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/src/core/executable_settings.cpp.in ${settings} @ONLY)
  add_executable(VelkaroAgentEnrolled ${CMAKE_SOURCE_DIR}/src/main.cpp ${settings})
  target_link_libraries(VelkaroAgentEnrolled PRIVATE vk_agent)
endfunction()
vk_add_enrolled_agent()

if(TARGET resident_tests)
  add_dependencies(resident_tests VelkaroAgentEnrolled)
  target_compile_definitions(resident_tests PRIVATE
    VK_ENROLLED_AGENT_EXE="$<TARGET_FILE:VelkaroAgentEnrolled>"
    VK_TEST_ENROLL_SECRET="${VK_TEST_ENROLL_SECRET}"
    VK_TEST_RELAY_PORT=${VK_TEST_RELAY_PORT}
    VK_BUILD_HAS_SECRET=$<BOOL:${VK_ENROLL_SECRET}>)
endif()
