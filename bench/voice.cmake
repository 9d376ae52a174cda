zt41_bench(voice SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/voice.cpp LINK zt41)
