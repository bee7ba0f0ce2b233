# Tests that need JUCE.
#  - tests/processor/*_test.cpp drive KeyProcessor directly (linked with the plug-in's code);
#  - tests/processor/*_vst3_test.cpp load the built VST3 bundle through JUCE's VST3 hosting.
set(allocation_counter "${CMAKE_CURRENT_SOURCE_DIR}/support/AllocationCounter.cpp")

brackmoor_tests(processor EXCLUDE "_vst3_test\\.cpp$" JUCE_MAIN LIBS BrackmoorKey SOURCES ${allocation_counter})

brackmoor_tests(processor GLOB "*_vst3_test.cpp" JUCE_MAIN LIBS brackmoor_hosting)
file(GLOB vst3_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/processor/*_vst3_test.cpp")
foreach(file IN LISTS vst3_tests)
    get_filename_component(stem "${file}" NAME_WE)
    add_dependencies(processor_${stem} BrackmoorKey_VST3)
    target_compile_definitions(processor_${stem} PRIVATE BRACKMOOR_VST3_BUNDLE="${BRACKMOOR_VST3_BUNDLE}")
endforeach()
