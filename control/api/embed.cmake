# Turns the web console page into a C++ source, so the page ships inside the
# binary. Invoked at build time: cmake -DIN=<page> -DOUT=<source> -P embed.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp
"// Generated from control/api/webui/index.html at build time; do not edit.\n"
"#include <string_view>\n"
"namespace tervane::api {\n"
"namespace {\n"
"const unsigned char kIndexPage[] = {${bytes} 0x00};\n"
"}  // namespace\n"
"std::string_view IndexPage() {\n"
"  return std::string_view(reinterpret_cast<const char*>(kIndexPage), sizeof kIndexPage - 1);\n"
"}\n"
"}  // namespace tervane::api\n")
file(RENAME ${OUT}.tmp ${OUT})
