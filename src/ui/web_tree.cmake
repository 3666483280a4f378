# palimbrosa_embed_web(TARGET WEB_DIR): adds to TARGET a generated source with the files of
# WEB_DIR (the table read by ui/tree.h). The source is made again whenever a page file changes;
# adding or removing a file makes CMake look again (CONFIGURE_DEPENDS).
#
# The npm libraries the pages load (pinned by pagelibs/package-lock.json, installed by
# scripts/setup.sh) join the tree as "<path under web/>=<file under pagelibs/node_modules>".
set(PALIMBROSA_WEB_LIBS
    "three/three.module.js=three/build/three.module.js"
    "three/three.core.js=three/build/three.core.js"
    "fft/fft.js=fft.js/lib/fft.js")

function(palimbrosa_embed_web target web_dir)
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${web_dir}/*)
  set(libs "")
  foreach(lib ${PALIMBROSA_WEB_LIBS})
    string(REGEX REPLACE "^[^=]*=" "${CMAKE_SOURCE_DIR}/pagelibs/node_modules/" file "${lib}")
    if(NOT EXISTS ${file})
      message(WARNING "${file} is missing, so the pages go without it (the three-dimensional "
                      "mascots give way to the flat ones, songs are measured without a key): "
                      "run scripts/setup.sh")
      continue()
    endif()
    string(REGEX REPLACE "=.*$" "=${file}" lib "${lib}")
    list(APPEND libs "${lib}")
    list(APPEND web_files ${file})
  endforeach()
  string(REPLACE ";" "|" libs "${libs}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/web_tree_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${web_dir} "-DLIBS=${libs}" -DOUT=${out}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/web_tree_gen.cmake
    DEPENDS ${web_files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/web_tree_gen.cmake
    COMMENT "Embedding the pages of web/"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
