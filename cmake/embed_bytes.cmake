# Writes a C++ source holding the bytes of one file, so that a program carries
# that file without reading it at run time.
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<function name> -P embed_bytes.cmake
# The source defines `std::span<const uint8_t> zelto::<SYMBOL>()`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Made by the build from ${INPUT}; not kept in the repository.\n"
"#include <cstdint>\n#include <span>\n\nnamespace zelto {\n\nnamespace {\n"
"const uint8_t kBytes[${size} + 1] = {\n${bytes}\n0};\n}  // namespace\n\n"
"std::span<const uint8_t> ${SYMBOL}() { return {kBytes, ${size}}; }\n\n}  // namespace zelto\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
