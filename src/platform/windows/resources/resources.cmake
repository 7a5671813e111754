# The executable's manifest, version resource and icon, compiled by windres
# into an object that VelkaroAgent links. windres runs as a custom command
# because the project's compile options (-include utility among them) reach
# every language's rule and windres takes none of them.
set(_vk_res_dir ${CMAKE_CURRENT_LIST_DIR})
set(_vk_res_out ${CMAKE_BINARY_DIR}/generated/windows)

if(NOT VK_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VK_VERSION must be MAJOR.MINOR.PATCH for the version resource, not '${VK_VERSION}'")
endif()
set(VK_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(VK_VERSION_QUAD "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
# The file's properties say what this build can do: only one with an
# enrollment secret installs itself (--install) to run resident.
if(VK_ENROLL_SECRET)
  set(VK_RC_COMMENTS "Chạy khi khách mở và đồng ý, hoặc thường trú khi quản trị viên đã cài bằng --install (gỡ bằng --uninstall).")
else()
  set(VK_RC_COMMENTS "Chỉ chạy khi khách mở và đồng ý. Không tự cài đặt, không chạy ngầm.")
endif()
set(VK_RC_MANIFEST ${_vk_res_out}/VelkaroAgent.manifest)
set(VK_RC_ICON ${_vk_res_out}/VelkaroAgent.ico)
configure_file(${_vk_res_dir}/VelkaroAgent.manifest.in ${VK_RC_MANIFEST} @ONLY)
configure_file(${_vk_res_dir}/VelkaroAgent.rc.in ${_vk_res_out}/VelkaroAgent.rc @ONLY)

find_program(VK_PYTHON NAMES python3 REQUIRED)
set(_vk_logo ${CMAKE_SOURCE_DIR}/src/ui/assets/logo.png)
add_custom_command(
  OUTPUT ${VK_RC_ICON}
  COMMAND ${VK_PYTHON} ${_vk_res_dir}/make_icon.py ${_vk_logo} ${VK_RC_ICON} 16 32 48 64 256
  DEPENDS ${_vk_res_dir}/make_icon.py ${_vk_logo}
  COMMENT "Making the icon from the control page's logo")

if(NOT CMAKE_RC_COMPILER)
  message(FATAL_ERROR "windres not found: run scripts/setup-windows.sh")
endif()
set(VK_WINDOWS_RESOURCES ${_vk_res_out}/VelkaroAgent.res.obj)
add_custom_command(
  OUTPUT ${VK_WINDOWS_RESOURCES}
  COMMAND ${CMAKE_RC_COMPILER} -c 65001 -O coff
    -i ${_vk_res_out}/VelkaroAgent.rc -o ${VK_WINDOWS_RESOURCES}
  DEPENDS ${_vk_res_out}/VelkaroAgent.rc ${VK_RC_MANIFEST} ${VK_RC_ICON}
  COMMENT "Compiling the executable's resources")
