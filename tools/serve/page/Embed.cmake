# Writes OUTPUT, a C++ source that holds each of the INPUTS files (a list)
# as a byte array with its size, named after the file: wall.html becomes
# mxpegserve::page::wall_html and wall_html_size. Run at build time by the
# mxpegserve target, so the page is edited as the files it is and never kept
# twice by hand.
set(text "// Generated from tools/serve/page by Embed.cmake; edit those files instead.\n")
string(APPEND text "#include <cstddef>\n\nnamespace mxpegserve::page {\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" symbol)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
  string(APPEND text "extern const char ${symbol}[] = {\n${bytes}'\\0'};\n")
  string(APPEND text "extern const std::size_t ${symbol}_size = ${size};\n")
endforeach()
string(APPEND text "} // namespace mxpegserve::page\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
