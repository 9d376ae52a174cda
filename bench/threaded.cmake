zt41_bench(threaded SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/threaded.cpp LINK zt41)
