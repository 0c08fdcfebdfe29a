# vossik_embed_text(<target> <function> <file>)
#
# Compiles a text file of the source tree into <target> as the function
# `std::string_view vossik::embedded::<function>()`, byte for byte. The text
# stays an ordinary file (a Markdown document, a script) that is read and
# reviewed as such; it is rebuilt whenever the file changes.
set(VOSSIK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake)

function(vossik_embed_text target function file)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DEMBED_INPUT=${file} -DEMBED_OUTPUT=${output}
            -DEMBED_FUNCTION=${function} -P ${VOSSIK_EMBED_SCRIPT}
    DEPENDS ${file} ${VOSSIK_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

# Script mode: write the source file.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_INPUT)
  file(READ ${EMBED_INPUT} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the initialiser into lines of 16 bytes.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
  file(WRITE ${EMBED_OUTPUT}
       "// Generated from ${EMBED_INPUT}; edit that file instead.\n"
       "#include <string_view>\n\n"
       "namespace vossik::embedded {\n"
       "namespace {\n"
       "constexpr char kBytes[] = {\n${bytes}'\\0'};\n"
       "}  // namespace\n"
       "std::string_view ${EMBED_FUNCTION}() { return {kBytes, ${byte_count}}; }\n"
       "}  // namespace vossik::embedded\n")
endif()
