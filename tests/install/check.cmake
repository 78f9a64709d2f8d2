# Installs the built project into a temporary prefix, then builds and runs the example
# program and the README's programs against the installed package (CMake config and
# pkg-config), with the consumers' warning flags and -Werror, with g++ and with clang.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
# The installed headers give a consumer no warning.
set(gnu_warnings -Wall -Wextra -Woverloaded-virtual -Werror)
set(clang_warnings -Wall -Wextra -Werror)
string(JOIN " " gnu_flags ${gnu_warnings})
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${WORK_DIR}/build" -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${gnu_flags}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}"
    "${WORK_DIR}/build/stage_readme_replication")
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}" "${WORK_DIR}/build/stage_example")
message(STATUS "installed example ran:\n${last_output}")
# The peer process printed the host's changes as they arrived.
string(FIND "${last_output}" "peer: Config bootConfig announced\n  stageClass = \"boot\"\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the example's peer did not print the host's changes")
endif()
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}" "${WORK_DIR}/build/stage_readme_usage")

# The libraries' SONAME number is the one <Stage/Version.h> gives.
file(STRINGS "${prefix}/include/Stage/Version.h" line REGEX "^#define STAGE_SOVERSION ")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" soversion "${line}")
foreach(lib stage vek)
  if(NOT soversion MATCHES "^[0-9]+$" OR NOT EXISTS "${prefix}/${LIBDIR}/lib${lib}.so.${soversion}")
    message(FATAL_ERROR "lib${lib}.so.${soversion} is not installed (STAGE_SOVERSION: ${line})")
  endif()
endforeach()

# The pkg-config file gives a working compile and link line.
find_program(PKG_CONFIG pkg-config)
find_program(CXX NAMES c++ g++)
if(PKG_CONFIG AND CXX)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs stage OUTPUT_VARIABLE flags
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know stage")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${PKG_CONFIG} --cflags stage OUTPUT_VARIABLE cflags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir stage OUTPUT_VARIABLE libdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT libdir STREQUAL "${prefix}/${LIBDIR}")
    message(FATAL_ERROR "stage.pc gives the libdir ${libdir}, not ${prefix}/${LIBDIR}")
  endif()
  # The README's route: the run path names the installed libraries.
  run(${CXX} "${SOURCE_DIR}/examples/main.cpp" ${flags} "-Wl,-rpath,${libdir}"
      -o "${WORK_DIR}/pc_example")
  run("${WORK_DIR}/pc_example")

  # One unit that includes every installed header, with each compiler's warnings.
  file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/*.h")
  list(SORT headers)
  set(unit "")
  foreach(h IN LISTS headers)
    string(APPEND unit "#include <${h}>\n")
  endforeach()
  # It runs with the library its headers were installed with.
  file(WRITE "${WORK_DIR}/all_headers.cpp" "${unit}#include <cstring>
int main() { return std::strcmp(Stage::version(), STAGE_VERSION_STRING) == 0 ? 0 : 1; }\n")
  run(${CXX} "${WORK_DIR}/all_headers.cpp" ${flags} ${gnu_warnings} "-Wl,-rpath,${libdir}"
      -o "${WORK_DIR}/all_headers")
  run("${WORK_DIR}/all_headers")
  find_program(CLANGXX clang++)
  if(CLANGXX)
    run(${CLANGXX} "${WORK_DIR}/all_headers.cpp" ${cflags} ${clang_warnings} -fsyntax-only)
    run(${CLANGXX} "${WORK_DIR}/build/stage_readme_replication.cpp" ${flags} ${clang_warnings}
        "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/clang_replication")
    run("${WORK_DIR}/clang_replication")
  else()
    message(STATUS "clang++ not found: the headers were checked with ${CXX} only")
  endif()
endif()
