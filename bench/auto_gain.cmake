zt41_bench(auto_gain SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auto_gain.cpp LINK zt41_plugin)
