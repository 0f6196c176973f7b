# The layers of the support library, enforced by the build.
#
# Each layer is one folder. Its sources compile against two include trees,
# made of links generated at configure time under <build>/layers/<layer>/:
#   private/  every header of the layer itself;
#   public/   the headers other layers may include: every C header (*.h)
#             and the C++ headers named in EXPORTS.
# A layer sees its own private tree and the public trees of the layers it
# USES (and of what they use in turn), nothing else: an include of a header
# of a layer it does not use, or of another layer's private header, fails to
# compile with "No such file". There is no include path to the source tree.
#
# A layer may have ROOMS, subfolders of its folder whose headers and sources
# belong to it (headers keep their paths: platform/auth/own/pam_library.hpp);
# EXPORTS and UNINSTALLED name a room's header by its path in the folder,
# own/account_lookup.hpp. A subfolder that is not a room is not the layer's.
#
# A new header is picked up at the next build (the globs are checked on
# every build); a C++ header another layer needs goes into its layer's
# EXPORTS.

set(TOLVAN_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# tolvan_layer_headers(<name> <folder> [ROOMS <subfolder>...] [USES <layer>...]
#                      [EXPORTS <header>...] [UNINSTALLED <header>...])
# Makes the include trees and the INTERFACE target layer-<name>-headers.
# The C headers not named in UNINSTALLED are the layer's installed headers
# (property TOLVAN_INSTALLED_HEADERS of that target).
function(tolvan_layer_headers name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ROOMS;USES;EXPORTS;UNINSTALLED")
  set(source ${CMAKE_SOURCE_DIR}/${folder})
  set(tree ${TOLVAN_LAYER_ROOT}/${name})
  set(places ${source})
  foreach(room ${arg_ROOMS})
    list(APPEND places ${source}/${room})
  endforeach()
  list(TRANSFORM places APPEND /*.h OUTPUT_VARIABLE c_headers)
  list(TRANSFORM places APPEND /*.hpp OUTPUT_VARIABLE cxx_headers)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source} ${c_headers} ${cxx_headers})
  foreach(named ${arg_EXPORTS} ${arg_UNINSTALLED})
    if(NOT named IN_LIST headers)
      message(FATAL_ERROR "layer ${name}: ${folder}/${named} does not exist")
    endif()
  endforeach()
  # Rebuilt from scratch so that a removed or unexported header disappears.
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/private/${folder} ${tree}/public/${folder})
  foreach(room ${arg_ROOMS})
    file(MAKE_DIRECTORY ${tree}/private/${folder}/${room} ${tree}/public/${folder}/${room})
  endforeach()
  set(installed)
  foreach(header ${headers})
    file(CREATE_LINK ${source}/${header} ${tree}/private/${folder}/${header} SYMBOLIC)
    if(header MATCHES "\\.h$" OR header IN_LIST arg_EXPORTS)
      file(CREATE_LINK ${source}/${header} ${tree}/public/${folder}/${header} SYMBOLIC)
    endif()
    if(header MATCHES "\\.h$" AND NOT header IN_LIST arg_UNINSTALLED)
      list(APPEND installed ${folder}/${header})
    endif()
  endforeach()
  add_library(layer-${name}-headers INTERFACE)
  target_include_directories(layer-${name}-headers INTERFACE ${tree}/public)
  foreach(used ${arg_USES})
    target_link_libraries(layer-${name}-headers INTERFACE layer-${used}-headers)
  endforeach()
  set_target_properties(layer-${name}-headers PROPERTIES
    TOLVAN_INSTALLED_HEADERS "${installed}")
endfunction()

# Gives target the view of a source file of layer <name>.
function(tolvan_layer_view target scope name)
  target_include_directories(${target} ${scope} ${TOLVAN_LAYER_ROOT}/${name}/private)
  target_link_libraries(${target} ${scope} layer-${name}-headers)
endfunction()

# tolvan_library_layer(<name> <folder> ...): a layer of the library, the
# OBJECT library layer-<name> of the folder's sources, combined into the
# static library tolvan. Arguments as for tolvan_layer_headers.
function(tolvan_library_layer name folder)
  tolvan_layer_headers(${name} ${folder} ${ARGN})
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ROOMS;USES;EXPORTS;UNINSTALLED")
  set(places ${CMAKE_SOURCE_DIR}/${folder})
  foreach(room ${arg_ROOMS})
    list(APPEND places ${CMAKE_SOURCE_DIR}/${folder}/${room})
  endforeach()
  list(TRANSFORM places APPEND /*.cpp)
  file(GLOB sources CONFIGURE_DEPENDS ${places})
  add_library(layer-${name} OBJECT ${sources})
  set_target_properties(layer-${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # Position-independent only so that the library may go into a shared
  # object, not so that its functions may be replaced there: calls inside a
  # file stay direct and can be inlined.
  target_compile_options(layer-${name} PRIVATE -fno-semantic-interposition)
  tolvan_layer_view(layer-${name} PRIVATE ${name})
  set_property(GLOBAL APPEND PROPERTY TOLVAN_LIBRARY_LAYERS ${name})
endfunction()

# tolvan_layering_check(<case> <layer> <header> [ALLOWED]): a test that a
# file of <layer> including <header> fails to compile because the header is
# out of its sight, or, with ALLOWED, that it compiles. The file is built on
# demand by the test, never by the normal build.
function(tolvan_layering_check case layer header)
  cmake_parse_arguments(PARSE_ARGV 3 arg "ALLOWED" "" "")
  set(file ${CMAKE_BINARY_DIR}/layering-checks/${case}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "#include \"${header}\"\n")
  set(target layering-check-${case})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${file})
  tolvan_layer_view(${target} PRIVATE ${layer})
  add_test(NAME layering_${case}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  # Two builds at once in one build folder would clash.
  set_tests_properties(layering_${case} PROPERTIES RESOURCE_LOCK build-folder)
  if(NOT arg_ALLOWED)
    string(REGEX REPLACE "([.+])" "\\\\\\1" pattern ${header})
    set_tests_properties(layering_${case} PROPERTIES
      PASS_REGULAR_EXPRESSION "${pattern}'?:? (No such file or directory|file not found)")
  endif()
endfunction()
