# libFuzzer targets: every tests/<folder>/*_fuzz.cpp is one program, linked
# with the agent's library built under the same sanitizers. Seeds live in
# tests/<folder>/corpus/<target>/; scripts/fuzz.sh runs them.
file(GLOB VK_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/*_fuzz.cpp)
add_custom_target(fuzz_targets)
foreach(src ${VK_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/support/linux)
  target_link_libraries(${name} PRIVATE vk_agent)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
endforeach()
