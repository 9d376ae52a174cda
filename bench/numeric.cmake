zt41_bench(numeric SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/numeric.cpp LINK zt41)
