# Writes one text file as a C++ source defining `const std::string_view <SYMBOL>` in <NAMESPACE>,
# its text kept verbatim:
#   cmake -DINPUT=<file> -DOUTPUT=<file> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
foreach(required INPUT OUTPUT NAMESPACE SYMBOL)
  if(NOT ${required})
    message(FATAL_ERROR "INPUT, OUTPUT, NAMESPACE and SYMBOL are required")
  endif()
endforeach()

set(delimiter "parlino_text")
file(READ ${INPUT} text)
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()

file(RELATIVE_PATH name ${CMAKE_CURRENT_LIST_DIR}/.. ${INPUT})
file(WRITE ${OUTPUT} "// Generated from ${name} by tools/embed_text.cmake; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

extern const std::string_view ${SYMBOL};
const std::string_view ${SYMBOL} = R\"${delimiter}(${text})${delimiter}\";

}  // namespace ${NAMESPACE}
")
