# Turns the page's files into C++ string constants, so that the report needs
# no files at run time:
#   cmake -DOUTPUT=<file.cpp> -DPAGE_DIR=<dir> -P embed_page.cmake
# Each file becomes one raw string literal; a file that contains the literal's
# closing delimiter stops the build instead of producing broken code.

set(delimiter "tessal_page")
set(body "// Generated from report/page by embed_page.cmake; edit the page files instead.\n")
string(APPEND body "#include \"page_assets.hpp\"\n\nnamespace tessal_report::page {\n\n")
foreach(pair "html;report.html" "style;report.css" "script;report.js")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ ${PAGE_DIR}/${file} content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains )${delimiter}\" and cannot be embedded")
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
