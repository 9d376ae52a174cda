zt41_bench(oscillator SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oscillator.cpp LINK zt41)
