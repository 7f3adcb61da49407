taldor_test(packing_test ${CMAKE_CURRENT_LIST_DIR}/packing_test.cpp LABELS packing)
