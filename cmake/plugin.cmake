# A plug-in is a shared object named after its deliverable (castcore.so, ...) that exports only
# the entry points; everything else stays inside it.
function(add_castdeck_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin-exports.map)
  target_link_options(${name} PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin-exports.map"
    "LINKER:--no-undefined")
  target_link_libraries(${name} PRIVATE castdeck_common)
endfunction()
