zt41_bench(queue SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/queue.cpp LINK kelmer_queue zt41_plugin)
