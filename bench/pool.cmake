zt41_bench(pool SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pool.cpp LINK zt41_plugin)
