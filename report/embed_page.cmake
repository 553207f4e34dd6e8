# Turns the page's files into C++ string constants, so that the report needs
# no files at run time:
#   cmake -DOUTPUT=<file.cpp> -DPAGE_DIR=<dir> -P embed_page.cmake
# Each file becomes one raw string literal; a file that contains the literal's
# closing delimiter stops the build instead of producing broken code.
#
# The script is the files of page/js joined in the order below, inside one
# strict function, so that they share its scope as one script would and leave
# nothing global. A file of page/js missing from the list stops the build.

cmake_policy(SET CMP0057 NEW)
set(scripts helpers.js page.js canvas.js header.js summary.js failure.js memory.js tile.js exchanges.js main.js)

set(delimiter "tessal_page")

file(GLOB present RELATIVE ${PAGE_DIR}/js ${PAGE_DIR}/js/*.js)
foreach(file ${present})
  if(NOT file IN_LIST scripts)
    message(FATAL_ERROR "page/js/${file} is not in embed_page.cmake's list of scripts")
  endif()
endforeach()
set(script "'use strict';\n(function () {\n")
foreach(file ${scripts})
  file(READ ${PAGE_DIR}/js/${file} content)
  string(APPEND script "// ---- ${file} ----\n${content}")
endforeach()
string(APPEND script "})();\n")

set(body "// Generated from report/page by embed_page.cmake; edit the page files instead.\n")
string(APPEND body "#include \"page_assets.hpp\"\n\nnamespace tessal_report::page {\n\n")
file(READ ${PAGE_DIR}/report.html html)
file(READ ${PAGE_DIR}/report.css style)
foreach(name html style script)
  set(content "${${name}}")
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "the page's ${name} contains )${delimiter}\" and cannot be embedded")
  endif()
  string(APPEND body "extern const std::string_view ${name} = R\"${delimiter}(${content})${delimiter}\";\n\n")
endforeach()
string(APPEND body "}  // namespace tessal_report::page\n")

# Rewrite only on change, so that an unchanged page does not rebuild the library.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  if(previous STREQUAL body)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${body}")
