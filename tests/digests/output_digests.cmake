# Runs tessalc on one full-board workload and compares SHA-256 digests of
# everything it wrote with digests pinned from an earlier build, so that a
# change meant to keep every output byte can be checked to do so. (The built-in
# encoder's output is pinned whole, as text, in tests/golden.)
#
#   cmake -DTESSALC=<binary> -DWORK=<scratch dir> -DCASE=<name> -P output_digests.cmake
#
# The digest of a commands directory is the SHA-256 of the list of its files'
# digests, tile 0 first, joined by ';'; the number of files is checked too.

cmake_minimum_required(VERSION 3.25)

set(big --sequence 128 --hidden 768 --heads 12 --feed-forward 3072 --tiles 1472)

# Per case: the arguments, the tile count, and the digests of the --json
# document, of the --commands directory and of the document that 'lower' writes
# for the dump (empty: not compared, the document is too large to keep around).
if(CASE STREQUAL "layers_12")
  set(arguments compile --encoder ${big} --layers 12)
  set(tiles 1472)
  set(json_digest dc18d66d09b1bac7a9aeb4de395cbe19149165d682bce7d3889df9c5800cc3c3)
  set(commands_digest 31757961e20bf8fcfa8f07283da65bb5c2051205dd26d6d2114e662d21136675)
  set(lower_json_digest 126627e6fa5b22d6e316f4e432d7a75fe8f617e1f74a48fc1702ad8365b4bc06)
elseif(CASE STREQUAL "layers_24")
  set(arguments compile --encoder ${big} --layers 24)
  set(tiles 1472)
  set(json_digest 98163ddd55d4be74cb0f10ec66563191ee7ff1442b6e443676930e17aa9eaee3)
  set(commands_digest 4d9332b95397b700a0885c715208a098ab33af1d3dd29c469d30ecb3fbd6967e)
  set(lower_json_digest "")
else()
  message(FATAL_ERROR "unknown case '${CASE}'")
endif()

set(dir ${WORK}/${CASE})
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})

function(run_tessalc)
  execute_process(COMMAND ${TESSALC} ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tessalc ${ARGN} exited with ${status}: ${errors}")
  endif()
endfunction()

function(expect_digest what actual expected)
  if(NOT actual STREQUAL expected)
    message(SEND_ERROR "${CASE}: ${what} changed: digest ${actual}, pinned ${expected}")
  endif()
endfunction()

function(commands_directory_digest directory count out)
  file(GLOB present ${directory}/*)
  list(LENGTH present found)
  if(NOT found EQUAL count)
    message(SEND_ERROR "${CASE}: ${directory} holds ${found} files, expected ${count}")
  endif()
  set(digests "")
  math(EXPR last "${count} - 1")
  foreach(tile RANGE ${last})
    file(SHA256 ${directory}/tile-${tile}.bin digest)
    list(APPEND digests ${digest})
  endforeach()
  string(SHA256 combined "${digests}")
  set(${out} ${combined} PARENT_SCOPE)
endfunction()

# The compiled document and every tile's command file.
run_tessalc(${arguments} --json ${dir}/result.json --commands ${dir}/commands)
file(SHA256 ${dir}/result.json digest)
expect_digest("the --json document" ${digest} ${json_digest})
commands_directory_digest(${dir}/commands ${tiles} digest)
expect_digest("the --commands files" ${digest} ${commands_digest})

# Lowering the dump as it stands gives the same commands.
if(lower_json_digest STREQUAL "")
  run_tessalc(lower ${dir}/result.json --commands ${dir}/lowered)
else()
  run_tessalc(lower ${dir}/result.json --json ${dir}/lowered.json --commands ${dir}/lowered)
  file(SHA256 ${dir}/lowered.json digest)
  expect_digest("the --json document of 'lower'" ${digest} ${lower_json_digest})
endif()
commands_directory_digest(${dir}/lowered ${tiles} digest)
expect_digest("the --commands files of 'lower'" ${digest} ${commands_digest})

file(REMOVE_RECURSE ${dir})
