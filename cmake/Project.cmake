# Flags shared by every target of the project's own code.

# JUCE's recommended warning and configuration flags, also for the targets that do not use JUCE.
if(NOT TARGET juce_recommended_warning_flags)
    include("${BRACKMOOR_JUCE_DIR}/extras/Build/CMake/JUCEHelperTargets.cmake")
endif()

# The plug-in module exports only its entry points: the project's own code is linked into it from
# static libraries, and names such as the Link area's must never meet a sibling plug-in's in a host.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_library(brackmoor_flags INTERFACE)
target_link_libraries(brackmoor_flags INTERFACE juce::juce_recommended_config_flags)
target_compile_features(brackmoor_flags INTERFACE cxx_std_20)

add_library(brackmoor_warnings INTERFACE)
target_link_libraries(brackmoor_warnings INTERFACE juce::juce_recommended_warning_flags)
if(BRACKMOOR_WERROR)
    target_compile_options(brackmoor_warnings INTERFACE -Werror)
endif()

# A plain C++ library of the project's own code: every .cpp of a folder. Such folders hold no JUCE
# code (that lives in source/processor and source/ui, built into the plug-in's code).
function(brackmoor_plain_library name)
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/source")
    target_link_libraries(${name} PUBLIC brackmoor_flags PRIVATE brackmoor_warnings)
endfunction()

# brackmoor_threaded_test(target): target is a program that runs threads or processes, built by
# threaded_tests.
function(brackmoor_threaded_test target)
    if(NOT TARGET threaded_tests)
        add_custom_target(threaded_tests)
    endif()
    add_dependencies(threaded_tests ${target})
endfunction()

# One GoogleTest executable per test file, so a broken test file never stops the others.
#   brackmoor_tests(folder [GLOB pattern] [EXCLUDE regex] [LIBS ...] [SOURCES ...] [JUCE_MAIN] [THREADS]
#                   [LABELS ...] [PROPERTIES name value ...])
# JUCE_MAIN runs the tests on a JUCE message thread instead of GoogleTest's plain main; PROPERTIES
# are further CTest properties of every test. THREADS marks programs that run threads or
# processes: the target threaded_tests builds them, and they are all the ThreadSanitizer stage
# builds and runs.
function(brackmoor_tests folder)
    cmake_parse_arguments(ARG "JUCE_MAIN;THREADS" "GLOB;EXCLUDE" "LIBS;SOURCES;LABELS;PROPERTIES" ${ARGN})
    if(NOT ARG_GLOB)
        set(ARG_GLOB "*_test.cpp")
    endif()
    file(GLOB files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${ARG_GLOB}")
    if(ARG_EXCLUDE)
        list(FILTER files EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    foreach(file IN LISTS files)
        get_filename_component(stem "${file}" NAME_WE)
        set(target "${folder}_${stem}")
        add_executable(${target} "${file}" ${ARG_SOURCES})
        if(ARG_JUCE_MAIN)
            target_sources(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/support/JuceTestMain.cpp")
            target_link_libraries(${target} PRIVATE ${ARG_LIBS} brackmoor_linkarea GTest::gtest brackmoor_flags)
        else()
            target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main brackmoor_flags)
        endif()
        target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
        if(ARG_THREADS)
            brackmoor_threaded_test(${target})
        endif()
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${folder};${ARG_LABELS}" ${ARG_PROPERTIES})
    endforeach()
endfunction()
