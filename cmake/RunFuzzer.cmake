# Runs one libFuzzer program for a bounded time on a copy of its seed corpus, keeps the full log
# and any crashing input in WORK, and prints the run's statistics. Fails when the fuzzer does.
#   cmake -DFUZZER=... -DOPTIONS=a|b -DSEEDS=dir|dir -DWORK=... -P RunFuzzer.cmake
string(REPLACE "|" ";" options "${OPTIONS}")
string(REPLACE "|" ";" seeds "${SEEDS}")
get_filename_component(name "${FUZZER}" NAME)

# libFuzzer adds what it finds to the first corpus folder: a scratch folder, never the seeds.
file(REMOVE_RECURSE "${WORK}/corpus")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
set(log "${WORK}/fuzz.log")

execute_process(COMMAND "${FUZZER}" ${options} -print_final_stats=1 "-artifact_prefix=${WORK}/artifacts/"
                        "${WORK}/corpus" ${seeds}
                OUTPUT_FILE "${log}.stdout" ERROR_FILE "${log}" RESULT_VARIABLE result)

file(READ "${log}" report)
string(REGEX MATCH "stat::number_of_executed_units: *([0-9]+)" _ "${report}")
set(runs "${CMAKE_MATCH_1}")
string(REGEX MATCH "Done [0-9]+ runs in ([0-9]+) second" _ "${report}")
set(seconds "${CMAKE_MATCH_1}")
string(REGEX MATCH "stat::new_units_added: *([0-9]+)" _ "${report}")
set(added "${CMAKE_MATCH_1}")
string(REGEX MATCH "stat::peak_rss_mb: *([0-9]+)" _ "${report}")
set(rss "${CMAKE_MATCH_1}")
set(summary "${name}: ${runs} executions in ${seconds} s, ${added} new inputs, peak ${rss} MB")
file(WRITE "${WORK}/summary.txt" "${summary}\n")
message(STATUS "${summary} (log: ${log})")

if(NOT result EQUAL 0)
    file(GLOB found "${WORK}/artifacts/*")
    # The end of the log holds the failed check or the sanitizer's report with its stack.
    string(LENGTH "${report}" length)
    math(EXPR start "${length} - 8000")
    if(start LESS 0)
        set(start 0)
    endif()
    string(SUBSTRING "${report}" ${start} -1 failure)
    message(FATAL_ERROR "${name} failed (exit code ${result}); input saved as: ${found}\n${failure}")
endif()
