# palimbrosa_embed_web(TARGET WEB_DIR): adds to TARGET a generated source with the files of
# WEB_DIR (the table read by ui/tree.h). The source is made again whenever a page file changes;
# adding or removing a file makes CMake look again (CONFIGURE_DEPENDS).
function(palimbrosa_embed_web target web_dir)
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${web_dir}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/web_tree_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${web_dir} -DOUT=${out}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/web_tree_gen.cmake
    DEPENDS ${web_files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/web_tree_gen.cmake
    COMMENT "Embedding the pages of web/"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
