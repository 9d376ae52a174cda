zt41_bench(contour_vca SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/contour_vca.cpp LINK zt41)
