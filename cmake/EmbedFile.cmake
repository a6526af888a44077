# Turns a file into a C++ source holding its bytes, at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -DSOURCE_DIR=<root> -P EmbedFile.cmake
# The source defines `const ondel::Asset SYMBOL` (declared in animation/assets.h).
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
file(RELATIVE_PATH name "${SOURCE_DIR}" "${INPUT}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// ${name}, ${size} bytes, embedded by cmake/EmbedFile.cmake at build time.
// The file itself is made by scripts/make-assets.
#include \"animation/assets.h\"

namespace {
const unsigned char kBytes[] = {
${bytes}
};
}  // namespace

const ondel::Asset ondel::${SYMBOL}{kBytes, sizeof kBytes};
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
