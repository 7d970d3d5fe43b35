# zembu_embed_tree(<target> <header> <symbol> <folder> [DEPENDS <file>...])
#
# Compiles every file under <folder> into <target> as read-only data and
# defines `const zembu::shell::FileTree zembu::shell::<symbol>`, declared in the
# generated header "<header>.hpp" (on <target>'s include path). Adding,
# removing or editing a file under <folder> regenerates it on the next build.
# A folder made during the build names what makes it with DEPENDS instead
# (a stamp written once the folder is complete).
# Links <target> PUBLIC to zembu_file_tree, so use the keyword form of
# target_link_libraries on it.
function(zembu_embed_tree target header symbol folder)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "" "DEPENDS")
  get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(arg_DEPENDS)
    set(files ${arg_DEPENDS})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded_trees/${header}")
  file(MAKE_DIRECTORY "${out_dir}")
  set(cpp "${out_dir}/${header}.cpp")
  set(hpp "${out_dir}/${header}.hpp")
  add_custom_command(
    OUTPUT "${cpp}" "${hpp}"
    COMMAND zembu_embed_tree_gen "${folder}" "${symbol}" "${cpp}" "${hpp}"
    DEPENDS zembu_embed_tree_gen ${files}
    COMMENT "Embedding ${folder} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${cpp}" "${hpp}")
  target_include_directories(${target} PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC zembu_file_tree)
endfunction()
