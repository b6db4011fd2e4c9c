# The JSON Schemas of every command's --json output. Each folder of src/ lists
# the schemas that sit beside its code with tovak_schemas(); once every folder
# is read, tovak_bundle_schemas() has the build write them, each made whole
# with its versioned $id, into build/schemas/ (Install.cmake installs that
# folder). The version is the schemas' own: a minor step adds, a major one
# removes or changes (README.md).
set(TOVAK_SCHEMA_VERSION 1.0)
set(TOVAK_SCHEMA_BASE_URI https://tovak.dev/schemas/${TOVAK_SCHEMA_VERSION}/)
set(TOVAK_SCHEMA_DIR ${PROJECT_BINARY_DIR}/schemas)

function(tovak_schemas)
  foreach(file IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY TOVAK_SCHEMA_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
endfunction()

# Written afresh, so a removed schema leaves no file behind.
function(tovak_bundle_schemas)
  get_property(sources GLOBAL PROPERTY TOVAK_SCHEMA_SOURCES)
  set(stamp ${TOVAK_SCHEMA_DIR}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOVAK_SCHEMA_DIR}
    COMMAND $<TARGET_FILE:bundle_schemas> ${TOVAK_SCHEMA_DIR} ${TOVAK_SCHEMA_BASE_URI} ${sources}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS bundle_schemas ${sources}
    COMMENT "Bundling the JSON Schemas"
    VERBATIM)
  add_custom_target(tovak_schemas ALL DEPENDS ${stamp})
endfunction()
