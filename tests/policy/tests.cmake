# Slows every sync of the agent that loads it, for the record's memory test.
add_library(slow_sync_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/../support/linux/slow_sync_preload.cpp)
target_link_libraries(slow_sync_preload PRIVATE ${CMAKE_DL_LIBS})
# Loaded into programs the sanitizers never built (Wine's loader): a
# sanitized copy ends them at once, wanting its runtime first.
target_compile_options(slow_sync_preload PRIVATE -fno-sanitize=all)
target_link_options(slow_sync_preload PRIVATE -fno-sanitize=all)
add_dependencies(policy_tests slow_sync_preload)
target_compile_definitions(policy_tests PRIVATE VK_SLOW_SYNC_PRELOAD="$<TARGET_FILE:slow_sync_preload>")
