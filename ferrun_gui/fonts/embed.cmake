# Writes a C++ source holding one file's bytes:
#   cmake -DINPUT=file -DOUTPUT=source.cpp -DSYMBOL=name -P embed.cmake
# The source defines `const std::uint8_t SYMBOL[]` and `const std::size_t SYMBOL_size` in
# the namespace ferrun_gui::fonts.
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 16 bytes keeps the generated source readable for the compiler's messages.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake.\n"
  "#include <cstddef>\n#include <cstdint>\n"
  "namespace ferrun_gui::fonts {\n"
  "extern const std::uint8_t ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}_size;\n"
  "alignas(4) const std::uint8_t ${SYMBOL}[] = {\n${bytes}\n};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n"
  "}  // namespace ferrun_gui::fonts\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
