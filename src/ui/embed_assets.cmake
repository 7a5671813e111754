# Run as a script: writes OUT, a C++ file defining pageHtml() and logoPng()
# from the bytes of PAGE and LOGO.
function(byte_array file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n" bytes "${bytes}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()

byte_array(${PAGE} page)
byte_array(${LOGO} logo)
file(WRITE ${OUT} "// Generated from src/ui/assets by embed_assets.cmake.
#include \"ui/assets.h\"

namespace vk::ui {

namespace {
constexpr char page[] = {
${page}};
constexpr char logo[] = {
${logo}};
}  // namespace

std::string_view pageHtml() { return {page, sizeof page}; }
std::string_view logoPng() { return {logo, sizeof logo}; }

}  // namespace vk::ui
")
