# The control page and its logo become byte arrays linked into vk_agent, so the
# executable serves them without any file beside it.
set(VK_UI_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui/assets_data.cpp)
add_custom_command(
  OUTPUT ${VK_UI_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND}
    -DPAGE=${CMAKE_CURRENT_LIST_DIR}/assets/page.html
    -DLOGO=${CMAKE_CURRENT_LIST_DIR}/assets/logo.png
    -DOUT=${VK_UI_ASSETS_CPP}
    -P ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/assets/page.html
    ${CMAKE_CURRENT_LIST_DIR}/assets/logo.png
    ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  COMMENT "Embedding the control page and logo")
target_sources(vk_agent PRIVATE ${VK_UI_ASSETS_CPP})
