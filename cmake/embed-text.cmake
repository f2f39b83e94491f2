# Script mode: writes ${OUTPUT}, a C++ source that defines `${SYMBOL}` (a std::string_view in
# namespace ${NAMESPACE}) holding the bytes of ${INPUT} as a raw string literal.
file(READ "${INPUT}" content)
if(content MATCHES "\\)zivurtext\"")
  message(FATAL_ERROR "${INPUT} enthaelt die Endmarke )zivurtext\" und kann nicht eingebettet werden.")
endif()
set(source "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL} = R\"zivurtext(${content})zivurtext\";\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
