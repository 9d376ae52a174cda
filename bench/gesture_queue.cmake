zt41_bench(gesture_queue SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gesture_queue.cpp LINK hostwire)
