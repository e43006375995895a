# cmake -DBASE=<dir> -DFILES=<a,b/c,...> -DOUTPUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DNAME=<symbol>
#       -P embed_assets.cmake
# Writes a C++ source that defines `const std::span<const Asset> NAME` in NAMESPACE, declared
# by HEADER: one row per file of FILES (paths below BASE, comma-separated) with its path, its
# content type, an ETag of its content and its bytes unchanged. The content type follows the
# file's extension; a file of another kind stops the build rather than being served as something.
# The bytes are a byte array rather than a raw string literal, so that no content of a file can
# end the literal early.
string(REPLACE "," ";" files "${FILES}")
set(arrays "")
set(rows "")
set(index 0)
foreach(file IN LISTS files)
  get_filename_component(extension "${file}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".mjs" OR extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  else()
    message(FATAL_ERROR "embed_assets: no content type for ${file}")
  endif()
  # Half of the SHA-256 of the content is plenty to tell two versions of one file apart.
  file(SHA256 "${BASE}/${file}" hash)
  string(SUBSTRING "${hash}" 0 32 hash)
  file(READ "${BASE}/${file}" hex HEX)
  # Sixteen bytes to a line keep the generated source readable for editors and diffs.
  string(REGEX REPLACE "(................................)" "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # The trailing NUL keeps the array valid for an empty file; it is not part of the content.
  string(APPEND arrays "// ${file}\nconstexpr char kFile${index}[] = {\n    ${bytes}'\\0'};\n")
  string(APPEND rows "    {\"${file}\", \"${type}\", \"\\\"${hash}\\\"\", {kFile${index}, sizeof kFile${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}"
  "// Generated at build time from the files named below; edit those instead.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n"
  "namespace {\n"
  "${arrays}\n"
  "constexpr Asset kTable[] = {\n${rows}};\n"
  "}  // namespace\n\n"
  "extern const std::span<const Asset> ${NAME} = kTable;\n\n"
  "}  // namespace ${NAMESPACE}\n")
