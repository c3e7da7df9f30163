# The plugin process. PluginRuntimeInstance() comes from the one plugin
# library linked into hkplugin below.
add_library(hk_process STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ProcessEntry.cpp)
target_include_directories(hk_process PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(hk_process PUBLIC hk_plugin hk_utils Threads::Threads PRIVATE hk_hap_openssl hk_warnings)

add_executable(hkplugin ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
# Exported symbols let the stack trace lines name functions.
set_target_properties(hkplugin PROPERTIES ENABLE_EXPORTS ON)
target_link_libraries(hkplugin PRIVATE hk_process hk_plugin_runtime hk_warnings hk_lean_executable)
