# Tests that need JUCE.
#  - tests/processor/*_test.cpp drive KeyProcessor directly (linked with the plug-in's code);
#  - tests/processor/*_hosted_test.cpp load the built VST3 and LV2 bundles through JUCE's hosting.
set(allocation_counter "${CMAKE_CURRENT_SOURCE_DIR}/support/AllocationCounter.cpp")

# JUCE's VST3 wrapper, when a host creates or destroys an instance on its message thread, takes a
# MessageManagerLock that leaves its mutex locked (see tests/support/tsan.supp). ThreadSanitizer's
# deadlock detector counts each such mutex as held for good and aborts at 64, so the programs that
# host the plug-in this way run without it; every other test keeps it.
set(hosting_properties "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    set(hosting_properties PROPERTIES ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::detect_deadlocks=0")
endif()

# An LV2 host finds plug-ins by URI in its search path, ~/.lv2 first: the programs that load the
# built LV2 bundle run with a home of their own (tests/support/JuceTestMain.cpp), so that a copy
# installed by scripts/run does not stand in for it.
set(hosted_home "${CMAKE_BINARY_DIR}/hosted-home")
file(MAKE_DIRECTORY "${hosted_home}")

brackmoor_tests(processor EXCLUDE "(_hosted|LinkProcesses|Lv2Hosts|Lv2MinimalHost)_test\\.cpp$" JUCE_MAIN THREADS LIBS BrackmoorKey SOURCES ${allocation_counter})
brackmoor_tests(processor GLOB "LinkProcesses_test.cpp" JUCE_MAIN THREADS LIBS BrackmoorKey SOURCES ${allocation_counter} ${hosting_properties})

# The text tests run the plug-in's worker beside the editor that reads its results.
brackmoor_tests(ui EXCLUDE "Texts_test\\.cpp$" JUCE_MAIN LIBS BrackmoorKey)
brackmoor_tests(ui GLOB "Texts_test.cpp" JUCE_MAIN THREADS LIBS BrackmoorKey)

# The hosted tests run as under a DAW, with a display: a private Xvfb server when there is none
# (the launcher becomes each test program's CROSSCOMPILING_EMULATOR, which CTest puts in front).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/support/with-display")
brackmoor_tests(processor GLOB "*_hosted_test.cpp" JUCE_MAIN THREADS LIBS brackmoor_hosting ${hosting_properties})
unset(CMAKE_CROSSCOMPILING_EMULATOR)
file(GLOB hosted_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/processor/*_hosted_test.cpp")
foreach(file IN LISTS hosted_tests)
    get_filename_component(stem "${file}" NAME_WE)
    add_dependencies(processor_${stem} BrackmoorKey_VST3 BrackmoorKey_LV2)
    target_compile_definitions(processor_${stem} PRIVATE BRACKMOOR_VST3_BUNDLE="${BRACKMOOR_VST3_BUNDLE}"
                               BRACKMOOR_LV2_BUNDLE="${BRACKMOOR_LV2_BUNDLE}" BRACKMOOR_HOSTED_HOME="${hosted_home}"
                               BRACKMOOR_DEMO_CLIP="${PROJECT_SOURCE_DIR}/examples/demo.ogg")
endforeach()

# The Link between processes: plugin-host processes with the built bundles beside an instance built
# from the plug-in's own code in the test program.
add_dependencies(processor_LinkProcesses_test plugin-host BrackmoorKey_VST3 BrackmoorKey_LV2)
target_compile_definitions(processor_LinkProcesses_test PRIVATE BRACKMOOR_PLUGIN_HOST="$<TARGET_FILE:plugin-host>"
                           BRACKMOOR_VST3_BUNDLE="${BRACKMOOR_VST3_BUNDLE}" BRACKMOOR_LV2_BUNDLE="${BRACKMOOR_LV2_BUNDLE}"
                           BRACKMOOR_HOSTED_HOME="${hosted_home}"
                           BRACKMOOR_DEMO_CLIP="${PROJECT_SOURCE_DIR}/examples/demo.ogg")

# The real-time test counts allocations and mutex acquisitions of the whole process, the loaded
# plug-in included, through functions that the test program itself defines and exports.
target_sources(processor_RealtimeHost_hosted_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/support/RealtimeProbe.cpp")
foreach(symbol malloc calloc realloc memalign aligned_alloc posix_memalign pthread_mutex_lock pthread_mutex_trylock
               pthread_mutex_unlock pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_rwlock_unlock)
    target_link_options(processor_RealtimeHost_hosted_test PRIVATE "LINKER:--export-dynamic-symbol=${symbol}")
endforeach()

# The built LV2 module in a minimal host of the test's own, which offers few of LV2's features.
brackmoor_tests(processor GLOB "Lv2MinimalHost_test.cpp" THREADS LIBS ${CMAKE_DL_LIBS})
add_dependencies(processor_Lv2MinimalHost_test BrackmoorKey_LV2)
target_include_directories(processor_Lv2MinimalHost_test PRIVATE
    "${BRACKMOOR_JUCE_DIR}/modules/juce_audio_processors/format_types/LV2_SDK/lv2")
target_compile_definitions(processor_Lv2MinimalHost_test PRIVATE BRACKMOOR_LV2_BINARY="$<TARGET_FILE:BrackmoorKey_LV2>"
                           BRACKMOOR_LV2_BUNDLE="${BRACKMOOR_LV2_BUNDLE}")

# The built LV2 bundle in Debian's LV2 tools (lilv-utils), with LV2_PATH on the build's bundle
# folder and the system's LV2 specifications (lv2-dev), where the names of plug-in classes are.
# scripts/setup installs both.
find_program(BRACKMOOR_LV2INFO lv2info)
find_program(BRACKMOOR_LV2LS lv2ls)
find_program(BRACKMOOR_LV2APPLY lv2apply)
find_path(BRACKMOOR_LV2_SPECS core.lv2/lv2core.ttl
    PATHS /usr/lib/lv2 /usr/local/lib/lv2 "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lv2" NO_DEFAULT_PATH)
if(BRACKMOOR_LV2INFO AND BRACKMOOR_LV2LS AND BRACKMOOR_LV2APPLY AND BRACKMOOR_LV2_SPECS)
    brackmoor_tests(processor GLOB "Lv2Hosts_test.cpp" JUCE_MAIN THREADS LIBS brackmoor_hosting)
    get_filename_component(lv2_folder "${BRACKMOOR_LV2_BUNDLE}" DIRECTORY)
    add_dependencies(processor_Lv2Hosts_test BrackmoorKey_LV2)
    target_compile_definitions(processor_Lv2Hosts_test PRIVATE
        BRACKMOOR_LV2_PATH="${lv2_folder}:${BRACKMOOR_LV2_SPECS}" BRACKMOOR_LV2INFO="${BRACKMOOR_LV2INFO}"
        BRACKMOOR_LV2LS="${BRACKMOOR_LV2LS}" BRACKMOOR_LV2APPLY="${BRACKMOOR_LV2APPLY}")
    # lv2apply is not instrumented: with a sanitizer build's plug-in it runs with the sanitizer's
    # runtime preloaded, which must come first in the process.
    foreach(sanitizer address thread)
        if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=([a-z,]*,)?${sanitizer}")
            string(REPLACE "address" "asan" runtime "${sanitizer}")
            string(REPLACE "thread" "tsan" runtime "${runtime}")
            execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=lib${runtime}.so
                            OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
            target_compile_definitions(processor_Lv2Hosts_test PRIVATE BRACKMOOR_SANITIZER_RUNTIME="${runtime}")
        endif()
    endforeach()
else()
    message(WARNING "lilv-utils (lv2info, lv2ls, lv2apply) or the LV2 specifications (lv2-dev) not found: run scripts/setup")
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
# writes read back with TagLib, and with mutagen (python3-mutagen, tools/tag_dump.py) where a
# reading independent of TagLib is needed.
brackmoor_tests(tools JUCE_MAIN THREADS LIBS BrackmoorKey PkgConfig::BRACKMOOR_CODECS PkgConfig::BRACKMOOR_TAGLIB)
file(GLOB tool_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/*_test.cpp")
foreach(file IN LISTS tool_tests)
    get_filename_component(stem "${file}" NAME_WE)
    add_dependencies(tools_${stem} brackmoor-key)
    target_compile_definitions(tools_${stem} PRIVATE BRACKMOOR_KEY_TOOL="$<TARGET_FILE:brackmoor-key>"
                               BRACKMOOR_TAG_DUMP="${CMAKE_CURRENT_SOURCE_DIR}/tools/tag_dump.py")
endforeach()
# A library loaded into runs of the tool that kills them as they mark a tagged copy.
add_library(tools_kill_at_copy_mark MODULE "${CMAKE_CURRENT_SOURCE_DIR}/support/KillAtCopyMark.cpp")
target_link_libraries(tools_kill_at_copy_mark PRIVATE brackmoor_flags brackmoor_warnings)
if(TARGET tools_BrackmoorKeyTags_test)
    add_dependencies(tools_BrackmoorKeyTags_test tools_kill_at_copy_mark)
    target_compile_definitions(tools_BrackmoorKeyTags_test PRIVATE BRACKMOOR_KILL_AT_COPY_MARK="$<TARGET_FILE:tools_kill_at_copy_mark>")
endif()
# The key notations' table, tested on its own.
if(TARGET tools_KeyNotation_test)
    target_sources(tools_KeyNotation_test PRIVATE "${PROJECT_SOURCE_DIR}/tools/brackmoor-key/KeyNotation.cpp")
    target_include_directories(tools_KeyNotation_test PRIVATE "${PROJECT_SOURCE_DIR}/tools/brackmoor-key")
endif()

# Documents of every schema and form, with the state each loads to.
target_compile_definitions(processor_SavedStates_test PRIVATE BRACKMOOR_SAVED_STATES="${CMAKE_CURRENT_SOURCE_DIR}/processor/saved-states")
