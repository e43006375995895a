# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DNAME=<symbol> -P embed_file.cmake
# Writes a C++ source that defines `const std::string_view NAME` in NAMESPACE holding
# the bytes of INPUT unchanged, declared by HEADER. A byte array rather than a raw
# string literal, so that no content of the file can end the literal early.
file(READ "${INPUT}" hex HEX)
# Sixteen bytes to a line keep the generated source readable for editors and diffs.
string(REGEX REPLACE "(................................)" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Generated from ${source} at build time; edit that file instead.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n"
  "namespace {\n"
  "// The trailing NUL keeps the array valid for an empty file; it is not part of the text.\n"
  "constexpr char kBytes[] = {\n    ${bytes}'\\0'};\n"
  "}  // namespace\n\n"
  "extern const std::string_view ${NAME} = {kBytes, sizeof kBytes - 1};\n\n"
  "}  // namespace ${NAMESPACE}\n")
