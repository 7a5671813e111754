# The development relay's programs and its technician link serve end-to-end
# tests of every subsystem through support/dev_relay_harness.h.
target_link_libraries(vk_test_support PUBLIC vk_devrelay)
target_compile_definitions(vk_test_support PUBLIC
  VK_DEVRELAY_EXE="$<TARGET_FILE:devrelay>"
  VK_DEVTECH_EXE="$<TARGET_FILE:devtech>")
add_dependencies(vk_test_support devrelay devtech)
