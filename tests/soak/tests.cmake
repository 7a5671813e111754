# The agent's side of the relay soak is a program of its own, so that the
# numbers under /proc/<pid> are the agent's alone.
add_executable(soak_agent ${CMAKE_CURRENT_LIST_DIR}/soak_agent.cpp)
target_link_libraries(soak_agent PRIVATE vk_agent)
target_compile_definitions(soak_tests PRIVATE VK_SOAK_AGENT_EXE="$<TARGET_FILE:soak_agent>")
add_dependencies(soak_tests soak_agent)
