# Run by the bench_run_all test: cmake -DRUN_ALL=<tools/bench/run-all> -DSCRATCH=<folder of its own>
# -P run_all_test.cmake. A build folder of three benches, the second failing: the third still runs,
# the failure is named, and the status says one failed. The figures the first and the failing one
# marked for the closing table appear there, under their bench's name. SCRATCH is removed again.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${SCRATCH})
foreach(bench first:0 second:3 third:0)
  string(REPLACE ":" ";" parts ${bench})
  list(GET parts 0 name)
  list(GET parts 1 status)
  file(WRITE ${SCRATCH}/staging/bench_${name}
       "#!/bin/sh\necho ${name} ran\nprintf '@table\\t${name} figure\\t0.50\\t>= 0.95\\techo 100/s\\t1.5\\tMISSED\\n'\n"
       "exit ${status}\n")
  file(COPY ${SCRATCH}/staging/bench_${name} DESTINATION ${SCRATCH}/tools/bench
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
execute_process(COMMAND ${RUN_ALL} ${SCRATCH} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 60)
file(REMOVE_RECURSE ${SCRATCH})
set(all "${out}${err}")
foreach(expected "first ran" "third ran" "bench_second failed with status 3" "1 of 3 benches failed")
  string(FIND "${all}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "run-all's output lacks \"${expected}\":\n${all}")
  endif()
endforeach()
foreach(row "bench_first +first figure +0.50 +>= 0.95 +echo 100/s +1.5 +MISSED"
            "bench_second +second figure +0.50")
  if(NOT all MATCHES "${row}")
    message(FATAL_ERROR "run-all's closing table lacks a row matching \"${row}\":\n${all}")
  endif()
endforeach()
if(status EQUAL 0)
  message(FATAL_ERROR "run-all ended with status 0 though a bench failed:\n${all}")
endif()
