# The system libraries the agent's exe takes only when first called (see
# src/platform/windows/system_libraries.cpp): every one that is not a
# KnownDLL. A library newly linked that is not a KnownDLL either belongs
# here; the exe's import-table test names it.
set(VK_DELAY_LOADED_LIBRARIES bcrypt crypt32 iphlpapi mswsock netapi32 userenv winhttp)

set(_vk_delay_dir ${CMAKE_BINARY_DIR}/delay-imports)
set(_vk_delay_script ${CMAKE_CURRENT_LIST_DIR}/make_delay_library.cmake)
find_program(VK_MINGW_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
find_program(VK_MINGW_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(_vk_delay_outputs)
foreach(lib ${VK_DELAY_LOADED_LIBRARIES})
  find_library(VK_IMPORT_LIBRARY_${lib} NAMES lib${lib}.a REQUIRED)
  # Named as the import library itself, so that every "-l${lib}" of the
  # exe's link, OpenSSL's among them, finds this one first.
  set(out ${_vk_delay_dir}/lib${lib}.a)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNM=${VK_MINGW_NM} -DDLLTOOL=${VK_MINGW_DLLTOOL}
      -DIMPORT_LIBRARY=${VK_IMPORT_LIBRARY_${lib}} -DDLL=${lib}.dll -DOUTPUT=${out} -P ${_vk_delay_script}
    DEPENDS ${VK_IMPORT_LIBRARY_${lib}} ${_vk_delay_script}
    COMMENT "Making the delay-import library of ${lib}.dll")
  list(APPEND _vk_delay_outputs ${out})
endforeach()
add_custom_target(vk_delay_imports DEPENDS ${_vk_delay_outputs})

# pkg-config's targets name system libraries by their full paths (FFmpeg's
# -lbcrypt), which no folder of the exe's link can stand in for: by name
# instead, as every other part of the link names them.
foreach(t PkgConfig::RE2 PkgConfig::TURBOJPEG PkgConfig::SWSCALE)
  get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
  foreach(lib ${VK_DELAY_LOADED_LIBRARIES})
    list(TRANSFORM libs REPLACE "^${VK_IMPORT_LIBRARY_${lib}}$" "${lib}")
  endforeach()
  set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
endforeach()

# The exe TARGET imports at load time only KnownDLLs.
function(vk_delay_load_system_libraries target)
  add_dependencies(${target} vk_delay_imports)
  target_link_directories(${target} BEFORE PRIVATE ${_vk_delay_dir})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_vk_delay_outputs})
endfunction()
