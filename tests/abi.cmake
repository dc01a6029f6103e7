# The C ABI: exported names match the version script, every public header
# compiles alone from C11 and C++, a C program links the shared library, and
# an installed copy builds a client through pkg-config.
file(GLOB _public_headers RELATIVE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/*.h)
set(_header_units)
foreach(_h ${_public_headers})
  string(MAKE_C_IDENTIFIER ${_h} _id)
  foreach(_ext c cpp)
    set(_unit ${CMAKE_CURRENT_BINARY_DIR}/headers/${_id}.${_ext})
    file(WRITE ${_unit}.in "#include \"${_h}\"\n#include \"${_h}\"\nint ${_id}_${_ext}_compiles;\n")
    configure_file(${_unit}.in ${_unit} COPYONLY)
    list(APPEND _header_units ${_unit})
  endforeach()
endforeach()
add_library(public_headers_compile OBJECT ${_header_units})
target_include_directories(public_headers_compile PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(public_headers_compile PRIVATE PkgConfig::GLIB recindexer_options)
target_compile_options(public_headers_compile PRIVATE -Werror -Wno-unused-variable)
set_target_properties(public_headers_compile PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)

add_executable(test_c_client c_client.c)
target_link_libraries(test_c_client PRIVATE recindexer recindexer_options)
add_dependencies(test_c_client public_headers_compile)
set_target_properties(test_c_client PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_test(NAME test_c_client COMMAND test_c_client)

find_program(NM_PROGRAM NAMES nm REQUIRED)
add_test(NAME test_exports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh ${NM_PROGRAM}
          $<TARGET_FILE:recindexer> ${RECINDEXER_MAP})

if(NOT RECINDEXER_SANITIZE)
  add_test(NAME test_install_pkgconfig
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_install.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR}/c_client.c ${CMAKE_C_COMPILER})
  set_tests_properties(test_install_pkgconfig PROPERTIES TIMEOUT 300)
endif()
