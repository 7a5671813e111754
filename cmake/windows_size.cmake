# The shipped exe is downloaded by a customer on the phone with the
# technician: the agent's code is built for size, except the files whose
# loops every screenshot or command output runs through, and the linker
# drops every function and object nothing reaches.
set(VK_SPEED_SOURCES
  src/core/json.cpp
  src/core/text.cpp
  src/core/utf8_scan.cpp
  src/policy/danger_rules.cpp
  src/relay/messages.cpp
  src/tools/base64.cpp
  src/tools/cap_writer.cpp
  src/tools/command_runner.cpp
  src/tools/jpeg_encoder.cpp
  src/tools/screen_scaler.cpp
  src/tools/screenshot.cpp
  src/tools/text_decoding.cpp
  src/platform/windows/windows_screen_capture.cpp)
list(TRANSFORM VK_SPEED_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
foreach(src ${VK_SPEED_SOURCES})
  if(NOT EXISTS ${src})
    message(FATAL_ERROR "cmake/windows_size.cmake: no ${src}")
  endif()
endforeach()

target_compile_options(vk_agent PRIVATE $<$<CONFIG:Release>:-Os> -ffunction-sections -fdata-sections)
# After the target's -Os on their command lines, so theirs wins.
set_source_files_properties(${VK_SPEED_SOURCES} TARGET_DIRECTORY vk_agent PROPERTIES COMPILE_OPTIONS $<$<CONFIG:Release>:-O2>)

function(vk_link_for_size target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
endfunction()
