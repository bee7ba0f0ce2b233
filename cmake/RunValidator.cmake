# Runs Steinberg's VST3 validator on a bundle, keeps its full report, and fails on any failed check.
#   cmake -DVALIDATOR=... -DBUNDLE=... -DREPORT=... [-DEXTENSIVE=ON] -P RunValidator.cmake
set(args "")
if(EXTENSIVE)
    list(APPEND args -e)
endif()
execute_process(COMMAND "${VALIDATOR}" ${args} "${BUNDLE}"
                OUTPUT_FILE "${REPORT}" ERROR_FILE "${REPORT}.stderr" RESULT_VARIABLE result)
file(READ "${REPORT}" report)
string(REGEX MATCH "Result: [0-9]+ tests passed, [0-9]+ tests failed" summary "${report}")
message(STATUS "${summary} (full report: ${REPORT})")
if(NOT result EQUAL 0 OR NOT summary MATCHES ", 0 tests failed")
    string(REGEX MATCHALL "[^\n]*(ERROR|FAILED|Failed)[^\n]*" failures "${report}")
    list(JOIN failures "\n" failures)
    message(FATAL_ERROR "validator exit code ${result}: ${summary}\n${failures}")
endif()
