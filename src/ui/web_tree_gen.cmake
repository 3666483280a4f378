# Run as a script (cmake -P) with WEB_DIR, OUT and LIBS (the npm files the pages load, as
# "<path under web/>=<file>" joined by "|"): writes the C++ source of the embedded tree.
# Each file's bytes come in through the assembler's .incbin; the table lists "web/<path>", the
# symbol and the size. Names beginning with "." (editor leftovers) are not part of the pages.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
string(REPLACE "|" ";" libs "${LIBS}")
foreach(lib ${libs})
  string(REGEX REPLACE "=.*$" "" rel "${lib}")
  string(REGEX REPLACE "^[^=]*=" "" lib_file "${lib}")
  set(lib_file_${rel} ${lib_file})
  list(APPEND files ${rel})
endforeach()

list(SORT files)

set(body "// Generated from web/ by web_tree_gen.cmake; do not edit.\n#include \"ui/tree.h\"\n\n")
string(APPEND body "namespace palimbrosa::ui::detail {\n\n")
set(table "")
set(i 0)
foreach(rel ${files})
  get_filename_component(name ${rel} NAME)
  if(name MATCHES "^\\.")
    continue()
  endif()
  set(abs ${WEB_DIR}/${rel})
  if(DEFINED lib_file_${rel})
    set(abs ${lib_file_${rel}})
  endif()
  file(SIZE ${abs} size)
  string(REPLACE "\\" "\\\\" quoted "${abs}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  set(sym palimbrosa_web_${i})
  string(APPEND body "asm(\".section .rodata\\n.balign 16\\n.global ${sym}\\n.hidden ${sym}\\n${sym}:\\n"
                     ".incbin \\\"${quoted}\\\"\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND body "extern \"C\" const char ${sym}[];\n")
  string(APPEND table "    {\"web/${rel}\", std::string_view(${sym}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND body "\nconst File kFiles[] = {\n${table}};\n")
string(APPEND body "const size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);\n\n")
string(APPEND body "}  // namespace palimbrosa::ui::detail\n")

file(WRITE ${OUT} "${body}")
