# One static library per module of src/, named kestrune_<module>.
#
#   kestrune_module(<module> [DEPENDS <module>...] [LIBRARIES <target>...]
#                   [SOURCES <file>...])
#
# DEPENDS names exactly the modules below this one whose headers its code
# includes (kestrune_check_module_depends() adds a test that holds every
# module to that); LIBRARIES names outside libraries. A module's headers are included as
# "<module>/<file>.h", and a module sees only its own headers and those of
# what it depends on (directly or through them): each module's include root
# holds a link to its own directory and nothing else. An include of a module
# above fails to compile. The module's unit tests (*_test.cpp) go into the
# test program, not into the library.

# kestrune_include_root(<name> <variable>): an include directory that holds
# only a link named <name> to the current source directory, so that its
# headers are reached as "<name>/<file>.h" and nothing else is; its path goes
# into <variable>.
function(kestrune_include_root name variable)
  set(include_root ${PROJECT_BINARY_DIR}/module_include/${name})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${name} SYMBOLIC)
  set(${variable} ${include_root} PARENT_SCOPE)
endfunction()

function(kestrune_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;LIBRARIES;SOURCES")
  set(target kestrune_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(APPEND sources ${arg_SOURCES})
  kestrune_include_root(${name} include_root)

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${include_root})
  target_compile_options(${target} PRIVATE ${KESTRUNE_WARNINGS})
  foreach(below ${arg_DEPENDS})
    if(NOT TARGET kestrune_${below})
      message(FATAL_ERROR "module ${name} depends on ${below}, which is not declared before it")
    endif()
    target_link_libraries(${target} PUBLIC kestrune_${below})
  endforeach()
  target_link_libraries(${target} PUBLIC ${arg_LIBRARIES})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_MODULES ${target})
  # What the dependency test compares: the declaration and the module's files.
  set_property(GLOBAL APPEND_STRING PROPERTY KESTRUNE_MODULE_DECLARATIONS
    "set(module_${name}_dir \"${CMAKE_CURRENT_SOURCE_DIR}\")\nset(module_${name}_depends \"${arg_DEPENDS}\")\nlist(APPEND modules ${name})\n")
endfunction()

# kestrune_check_module_depends(): a test that fails when a module's code
# includes a module that it does not declare, or declares one that its code
# does not include (cmake/check_module_depends.cmake).
function(kestrune_check_module_depends)
  get_property(declarations GLOBAL PROPERTY KESTRUNE_MODULE_DECLARATIONS)
  set(declared ${PROJECT_BINARY_DIR}/module_depends.cmake)
  file(WRITE ${declared} "${declarations}")
  add_test(NAME build.ModulesDeclareExactlyWhatTheirCodeIncludes
           COMMAND ${CMAKE_COMMAND} -DDECLARED=${declared} -P ${PROJECT_SOURCE_DIR}/cmake/check_module_depends.cmake)
endfunction()
