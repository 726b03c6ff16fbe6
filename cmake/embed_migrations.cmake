# Writes every *.sql under DIR into OUT as C++ raw byte arrays, so the texts
# (and so their checksums) are exactly the files' bytes.
file(GLOB sql_files "${DIR}/*.sql")
list(SORT sql_files)
set(body "// Generated from the migration texts; do not edit.\n")
foreach(f IN LISTS sql_files)
  get_filename_component(name "${f}" NAME_WE)
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "KELTO_MIGRATION_TEXT(${name}, {${bytes}})\n")
endforeach()
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
