# Compiles the built-in encoder with tessalc and compares everything it writes
# with the golden files beside this script, as text a reviewer can read:
#   encoder.json          the --json document
#   encoder.commands.txt  every tile's command file, one 32-byte command a line
#                         as its eight little-endian words in hex
#   encoder.lower.json    the --json document 'lower' writes for that dump
# 'lower' of the dump must give the same commands. On a difference the test
# fails with the first lines of a unified diff. After a change that is meant to
# alter the output, rewrite the files and review their diff in git:
#
#   cmake -DTESSALC=<binary> -DWORK=<scratch dir> -DUPDATE=ON -P encoder_golden.cmake

cmake_minimum_required(VERSION 3.25)

set(golden_dir ${CMAKE_CURRENT_LIST_DIR})
set(tiles 64)
set(dir ${WORK}/encoder_golden)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})

function(run_tessalc)
  execute_process(COMMAND ${TESSALC} ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tessalc ${ARGN} exited with ${status}: ${errors}")
  endif()
endfunction()

# Writes a commands directory as text: "tile T command C: w0 w1 ... w7".
function(commands_as_text directory out_file)
  file(GLOB present ${directory}/*)
  list(LENGTH present found)
  if(NOT found EQUAL tiles)
    message(SEND_ERROR "${directory} holds ${found} files, expected ${tiles}")
  endif()
  set(lines "")
  math(EXPR last_tile "${tiles} - 1")
  foreach(tile RANGE ${last_tile})
    file(READ ${directory}/tile-${tile}.bin hex HEX)
    string(LENGTH "${hex}" length)
    math(EXPR commands "${length} / 64")
    math(EXPR rest "${length} % 64")
    if(NOT rest EQUAL 0)
      message(SEND_ERROR "tile-${tile}.bin is not a whole number of 32-byte commands")
    endif()
    set(command 0)
    while(command LESS commands)
      set(line "tile ${tile} command ${command}:")
      foreach(word RANGE 7)
        math(EXPR at "${command} * 64 + ${word} * 8")
        set(value "")
        foreach(byte 3 2 1 0)
          math(EXPR byte_at "${at} + ${byte} * 2")
          string(SUBSTRING "${hex}" ${byte_at} 2 pair)
          string(APPEND value ${pair})
        endforeach()
        string(APPEND line " ${value}")
      endforeach()
      string(APPEND lines "${line}\n")
      math(EXPR command "${command} + 1")
    endwhile()
  endforeach()
  file(WRITE ${out_file} "${lines}")
endfunction()

function(expect_golden name actual)
  set(golden ${golden_dir}/${name})
  if(UPDATE)
    file(COPY_FILE ${actual} ${golden})
    message(STATUS "rewrote ${golden}")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${golden} ${actual} RESULT_VARIABLE differs)
  if(NOT differs)
    return()
  endif()
  find_program(DIFF diff)
  set(shown "(no diff program to show the difference)")
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u ${golden} ${actual} OUTPUT_VARIABLE shown)
    string(LENGTH "${shown}" length)
    if(length GREATER 6000)
      string(SUBSTRING "${shown}" 0 6000 shown)
      string(APPEND shown "\n[... the rest of the diff: diff -u ${golden} ${actual}]")
    endif()
  endif()
  # NOTICE prints the diff as it is; an error's text would be re-wrapped.
  message(NOTICE "${shown}")
  message(SEND_ERROR "${name} differs from its golden file ${golden} (the new one is kept at ${actual}; the diff is above)")
endfunction()

run_tessalc(compile --encoder --json ${dir}/encoder.json --commands ${dir}/commands)
expect_golden(encoder.json ${dir}/encoder.json)
commands_as_text(${dir}/commands ${dir}/encoder.commands.txt)
expect_golden(encoder.commands.txt ${dir}/encoder.commands.txt)

run_tessalc(lower ${dir}/encoder.json --json ${dir}/encoder.lower.json --commands ${dir}/lowered)
expect_golden(encoder.lower.json ${dir}/encoder.lower.json)
commands_as_text(${dir}/lowered ${dir}/lowered.commands.txt)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/encoder.commands.txt ${dir}/lowered.commands.txt
  RESULT_VARIABLE differs)
if(differs)
  message(SEND_ERROR "'lower' of the dump wrote other commands than 'compile' (see ${dir})")
endif()
