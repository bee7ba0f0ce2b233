# Tests that need JUCE.
#  - tests/processor/*_test.cpp drive KeyProcessor directly (linked with the plug-in's code);
#  - tests/processor/*_vst3_test.cpp load the built VST3 bundle through JUCE's VST3 hosting.
set(allocation_counter "${CMAKE_CURRENT_SOURCE_DIR}/support/AllocationCounter.cpp")

# JUCE's VST3 wrapper, when a host creates or destroys an instance on its message thread, takes a
# MessageManagerLock that leaves its mutex locked (see tests/support/tsan.supp). ThreadSanitizer's
# deadlock detector counts each such mutex as held for good and aborts at 64, so the programs that
# host the plug-in this way run without it; every other test keeps it.
set(hosting_properties "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    set(hosting_properties PROPERTIES ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::detect_deadlocks=0")
endif()

brackmoor_tests(processor EXCLUDE "(_vst3|LinkProcesses)_test\\.cpp$" JUCE_MAIN LIBS BrackmoorKey SOURCES ${allocation_counter})
brackmoor_tests(processor GLOB "LinkProcesses_test.cpp" JUCE_MAIN LIBS BrackmoorKey SOURCES ${allocation_counter} ${hosting_properties})

brackmoor_tests(ui JUCE_MAIN LIBS BrackmoorKey)
brackmoor_tests(analysis GLOB "*_juce_test.cpp" JUCE_MAIN LIBS BrackmoorKey SOURCES ${allocation_counter})

# The hosted tests run as under a DAW, with a display: a private Xvfb server when there is none
# (the launcher becomes each test program's CROSSCOMPILING_EMULATOR, which CTest puts in front).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/support/with-display")
brackmoor_tests(processor GLOB "*_vst3_test.cpp" JUCE_MAIN LIBS brackmoor_hosting ${hosting_properties})
unset(CMAKE_CROSSCOMPILING_EMULATOR)
file(GLOB vst3_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/processor/*_vst3_test.cpp")
foreach(file IN LISTS vst3_tests)
    get_filename_component(stem "${file}" NAME_WE)
    add_dependencies(processor_${stem} BrackmoorKey_VST3)
    target_compile_definitions(processor_${stem} PRIVATE BRACKMOOR_VST3_BUNDLE="${BRACKMOOR_VST3_BUNDLE}"
                               BRACKMOOR_DEMO_CLIP="${PROJECT_SOURCE_DIR}/examples/demo.ogg")
endforeach()

# The Link between processes: plugin-host processes with the built bundle beside an instance built
# from the plug-in's own code in the test program.
if(TARGET processor_LinkProcesses_test)
    add_dependencies(processor_LinkProcesses_test plugin-host BrackmoorKey_VST3)
    target_compile_definitions(processor_LinkProcesses_test PRIVATE BRACKMOOR_PLUGIN_HOST="$<TARGET_FILE:plugin-host>"
                               BRACKMOOR_VST3_BUNDLE="${BRACKMOOR_VST3_BUNDLE}"
                               BRACKMOOR_DEMO_CLIP="${PROJECT_SOURCE_DIR}/examples/demo.ogg")
endif()

# The real-time test counts allocations and mutex acquisitions of the whole process, the loaded
# plug-in included, through functions that the test program itself defines and exports.
if(TARGET processor_RealtimeHost_vst3_test)
    target_sources(processor_RealtimeHost_vst3_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/support/RealtimeProbe.cpp")
    foreach(symbol malloc calloc realloc memalign aligned_alloc posix_memalign pthread_mutex_lock pthread_mutex_trylock
                   pthread_mutex_unlock pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_rwlock_unlock)
        target_link_options(processor_RealtimeHost_vst3_test PRIVATE "LINKER:--export-dynamic-symbol=${symbol}")
    endforeach()
endif()

# Steinberg's validator on the built bundle, normal and extensive. scripts/setup builds it.
find_program(BRACKMOOR_VST3_VALIDATOR validator
    PATHS "${PROJECT_SOURCE_DIR}/.deps/vst3sdk-3.7.10.14/build/bin/Release" NO_DEFAULT_PATH)
if(BRACKMOOR_VST3_VALIDATOR)
    foreach(mode normal extensive)
        set(extensive OFF)
        if(mode STREQUAL "extensive")
            set(extensive ON)
        endif()
        add_test(NAME vst3_validator_${mode}
                 COMMAND "${CMAKE_COMMAND}" -DVALIDATOR=${BRACKMOOR_VST3_VALIDATOR} -DBUNDLE=${BRACKMOOR_VST3_BUNDLE}
                         -DREPORT=${CMAKE_BINARY_DIR}/vst3-validator-${mode}.txt -DEXTENSIVE=${extensive}
                         -P "${PROJECT_SOURCE_DIR}/cmake/RunValidator.cmake")
        set_tests_properties(vst3_validator_${mode} PROPERTIES LABELS "processor;validator" TIMEOUT 600)
    endforeach()
else()
    message(WARNING "VST3 validator not found: run scripts/setup")
endif()

# The command-line analyser, run as users run it, against the worker fed in-process; the tags it
# writes read back with TagLib.
brackmoor_tests(tools JUCE_MAIN LIBS BrackmoorKey PkgConfig::BRACKMOOR_CODECS PkgConfig::BRACKMOOR_TAGLIB)
file(GLOB tool_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/*_test.cpp")
foreach(file IN LISTS tool_tests)
    get_filename_component(stem "${file}" NAME_WE)
    add_dependencies(tools_${stem} brackmoor-key)
    target_compile_definitions(tools_${stem} PRIVATE BRACKMOOR_KEY_TOOL="$<TARGET_FILE:brackmoor-key>")
endforeach()
# The key notations' table, tested on its own.
if(TARGET tools_KeyNotation_test)
    target_sources(tools_KeyNotation_test PRIVATE "${PROJECT_SOURCE_DIR}/tools/brackmoor-key/KeyNotation.cpp")
    target_include_directories(tools_KeyNotation_test PRIVATE "${PROJECT_SOURCE_DIR}/tools/brackmoor-key")
endif()
