zt41_bench(engine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine.cpp LINK zt41_plugin)
