zt41_bench(presets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/presets.cpp LINK zt41_plugin)
