# Run by the build (cmake -P): splits BINARY into a stripped copy,
# OUTPUT_DIR/<name>, and its debug information, stored where debuggers look
# it up by build id: OUTPUT_DIR/debug/.build-id/<xx>/<rest>.debug (installed
# under /usr/lib/debug, as Debian's debug symbol packages have it). The
# stripped copy names the debug file in a .gnu_debuglink section too.
foreach(variable BINARY OUTPUT_DIR OBJCOPY READELF)
  if(NOT ${variable})
    message(FATAL_ERROR "SplitDebugInfo.cmake needs -D${variable}=…")
  endif()
endforeach()

execute_process(COMMAND ${READELF} --notes ${BINARY} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no build id to file its debug information under")
endif()
set(debug_folder ${OUTPUT_DIR}/debug/.build-id/${CMAKE_MATCH_1})
set(debug_file ${debug_folder}/${CMAKE_MATCH_2}.debug)

get_filename_component(name ${BINARY} NAME)
file(REMOVE_RECURSE ${OUTPUT_DIR}/debug)
file(MAKE_DIRECTORY ${debug_folder})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${BINARY} ${debug_file}
                COMMAND_ERROR_IS_FATAL ANY)
# As Debian's dh_strip: everything but the dynamic symbols, and no compiler
# comments or notes besides the build id.
execute_process(COMMAND ${OBJCOPY} --strip-all --remove-section=.comment --remove-section=.note
                        --add-gnu-debuglink=${debug_file} ${BINARY} ${OUTPUT_DIR}/${name}
                COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
