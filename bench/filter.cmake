zt41_bench(filter SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filter.cpp LINK zt41)
