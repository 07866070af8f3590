# The regression run of every fuzz target (a clang build of its own, under libFuzzer with ASan and
# UBSan): its seed corpus, then a bounded number of new inputs; a crash or a sanitizer report
# fails. The targets are built by scripts/test before the tests run.
function(kelvora_fuzz name test)
    add_test(NAME ${test} COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz ${CMAKE_BINARY_DIR}/fuzz ${name})
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS fuzz)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
