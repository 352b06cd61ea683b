# Writes OUT, a C++ source holding every file under UI_DIR as a byte array, with its
# path relative to UI_DIR ("index.html", "img/logo.png"). Run with cmake -P.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${UI_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # One line per 32 bytes keeps the source readable by the compiler's diagnostics.
  string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const char file${i}[] = {${bytes}'\\0'};\n")
  string(REPLACE "\\" "\\\\" cname "${name}")
  string(REPLACE "\"" "\\\"" cname "${cname}")
  string(APPEND table "    {\"${cname}\", std::string_view(file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from src/client/ui by embed_ui.cmake; do not edit.
#include \"client/ui.h\"

namespace varlo::client {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${table}    {\"\", std::string_view()},
};
}  // namespace

std::span<const EmbeddedFile> embeddedFiles() {
  return std::span<const EmbeddedFile>(kFiles, sizeof kFiles / sizeof kFiles[0] - 1);
}

}  // namespace varlo::client
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
