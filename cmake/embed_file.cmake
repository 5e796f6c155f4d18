# Compiles a file into a target as a read-only byte array.
#
# include()d: quenwold_embed_file(<target> FILE <path> SYMBOL <name> [SIZE <bytes>])
#   Adds a generated source defining, in namespace quenwold::embedded,
#     extern const unsigned char <name>[];  extern const std::size_t <name>_size;
#   SIZE, when given, is checked at configure time so that a different file
#   (another version of a font, say) fails the build instead of shipping.
# Run with -P (by the build): -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<name>
#
# A generated array rather than .incbin: every compiler takes it.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  # 32 bytes a line keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  get_filename_component(input_name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${input_name}; do not edit.
#include <cstddef>

namespace quenwold::embedded {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}_size;
alignas(16) const unsigned char ${SYMBOL}[] = {
${bytes}};
const std::size_t ${SYMBOL}_size = ${length};
}  // namespace quenwold::embedded
")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

function(quenwold_embed_file target)
  cmake_parse_arguments(arg "" "FILE;SYMBOL;SIZE" "" ${ARGN})
  if(NOT arg_FILE OR NOT EXISTS "${arg_FILE}")
    message(FATAL_ERROR "${target}: file to embed not found: '${arg_FILE}'")
  endif()
  if(arg_SIZE)
    file(SIZE "${arg_FILE}" size)
    if(NOT size EQUAL arg_SIZE)
      message(FATAL_ERROR "${target}: ${arg_FILE} has ${size} bytes, expected ${arg_SIZE}")
    endif()
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${arg_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${arg_FILE} -DOUTPUT=${output} -DSYMBOL=${arg_SYMBOL}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${arg_FILE} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${arg_FILE}")
  target_sources(${target} PRIVATE ${output})
endfunction()
