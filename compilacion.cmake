# How the sources are compiled. Nearly all of a cold build's time went into
# parsing the same headers again in every file (the standard library in C++20,
# Boost.JSON, GoogleTest: about 90,000 lines before a file's own few hundred),
# so each target compiles its sources in batches (a unity build) and every
# batch starts from a precompiled header that is built once per flavour.
#
# A batch sees the file-local names of every file in it: two files of one
# target must not give an anonymous-namespace function or type the same name.
# Configure with -DCMAKE_UNITY_BUILD=OFF -DQUORVIA_PRECOMPILADOS=OFF to compile
# file by file (that is also what shows an include a file forgot).
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()
if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()
option(QUORVIA_PRECOMPILADOS "Precompile the standard, Boost.JSON and GoogleTest headers once per flavour" ON)

set(quorvia_cabeceras_comunes
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <fstream> <map> <memory> <mutex> <optional> <set> <stdexcept> <string>
  <string_view> <system_error> <thread> <utility> <vector>
  <boost/json.hpp>)

# GCC takes a precompiled header only where the compiler options match the
# ones it was built with (-fPIC for libraries, -fPIE for programs, the debug
# level, -pthread's macro), and refuses it (-Winvalid-pch, an error here) when a
# macro it looked at is defined differently. So there is one header per set of
# options, built by a target of its own that has exactly those options:
# "fuente" for the product's libraries (full debug information), and for the
# test code (line tables only in the optimised builds, see
# pruebas/CMakeLists.txt) "pruebas" for its libraries and "pruebas_programa"
# for its programs. Every target that uses one links Boost::json, so
# Boost's configuration macros are as when it was built.
# Programs of a single file (the two mains, the helper programs) take none:
# building one would cost what it saves.
if(QUORVIA_PRECOMPILADOS)
  # The pkg-config flags of GLib and libsecret bring -pthread, and with it
  # _REENTRANT, to some targets only; every compile has it, so that one header
  # serves them all.
  add_compile_options(-pthread)
  set(quorvia_precompilados_dir ${CMAKE_BINARY_DIR}/precompilados)
  file(MAKE_DIRECTORY ${quorvia_precompilados_dir})
  file(CONFIGURE OUTPUT ${quorvia_precompilados_dir}/vacio.cpp CONTENT "")
  file(CONFIGURE OUTPUT ${quorvia_precompilados_dir}/programa.cpp CONTENT "int main() { return 0; }\n")
  set(quorvia_cabeceras_pruebas ${quorvia_cabeceras_comunes} <future> <gtest/gtest.h> <gmock/gmock.h>)

  add_library(quorvia_precompilado_fuente OBJECT ${quorvia_precompilados_dir}/vacio.cpp)
  target_link_libraries(quorvia_precompilado_fuente PRIVATE Boost::json)
  target_precompile_headers(quorvia_precompilado_fuente PRIVATE ${quorvia_cabeceras_comunes})

  add_library(quorvia_precompilado_pruebas OBJECT ${quorvia_precompilados_dir}/vacio.cpp)
  add_executable(quorvia_precompilado_pruebas_programa ${quorvia_precompilados_dir}/programa.cpp)
  foreach(objetivo quorvia_precompilado_pruebas quorvia_precompilado_pruebas_programa)
    target_link_libraries(${objetivo} PRIVATE Boost::json GTest::gmock GTest::gtest)
    target_compile_options(${objetivo} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
    target_precompile_headers(${objetivo} PRIVATE ${quorvia_cabeceras_pruebas})
  endforeach()
endif()

# quorvia_precompilados(<fuente|pruebas|pruebas_programa> target...): the
# targets compile with that flavour's precompiled header.
function(quorvia_precompilados sabor)
  if(NOT QUORVIA_PRECOMPILADOS)
    return()
  endif()
  foreach(objetivo ${ARGN})
    target_link_libraries(${objetivo} PRIVATE Boost::json)
    if(NOT sabor STREQUAL "fuente")
      # GoogleTest's macros too (GTEST_HAS_PTHREAD), in the test libraries
      # that do not use it themselves.
      target_link_libraries(${objetivo} PRIVATE GTest::gtest)
    endif()
    target_precompile_headers(${objetivo} REUSE_FROM quorvia_precompilado_${sabor})
  endforeach()
endfunction()
