zt41_bench(state SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/state.cpp LINK hostwire)
