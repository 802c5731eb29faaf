# Writes the bytes of INPUT as a C++ source defining
#   extern const unsigned char SYMBOL[];  extern const size_t SYMBOL##Size;
# in OUTPUT. Run with cmake -P; the build's way of carrying a file inside a
# program without a runtime file.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstddef>\n\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const size_t ${SYMBOL}Size;\n"
  "const unsigned char ${SYMBOL}[] = {\n  ${_bytes}0};\n"
  "const size_t ${SYMBOL}Size = ${_size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
