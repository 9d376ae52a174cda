zt41_bench(plugin SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin.cpp LINK zt41_plugin)
