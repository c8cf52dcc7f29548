# Debug information in a file of its own, so that a package can ship the stripped program and the
# debug file can be kept for symbolicating crash reports.
#
# vonu_separate_debug_info(<target> [ALWAYS]) adds a post-build step that moves the target's debug
# information into <file>.debug beside it (objcopy --only-keep-debug), strips the target and links
# the two by a .gnu_debuglink section. It runs in Release builds, or in every build with ALWAYS
# (for a test that checks the step). The build id that every link records is the same in both files.
find_program(VONU_OBJCOPY NAMES objcopy ${CMAKE_OBJCOPY} REQUIRED)
find_program(VONU_STRIP NAMES strip ${CMAKE_STRIP} REQUIRED)

function(vonu_separate_debug_info target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALWAYS" "" "")
  if(NOT arg_ALWAYS AND NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  # The debug link names the file without its directory: debuggers look for it beside the program.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VONU_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${VONU_STRIP} --strip-debug --strip-unneeded $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${target}>
            ${VONU_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE:${target}>
    COMMENT "Moving the debug information of ${target} into $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
