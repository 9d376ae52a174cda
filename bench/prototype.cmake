# Prototype builds of new rates (wall time; the build spreads over threads).
zt41_bench(prototype SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/prototype.cpp LINK zt41)
