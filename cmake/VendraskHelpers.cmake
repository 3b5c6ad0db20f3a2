# Shared compile settings and the per-library source/test globbing.

function(vendrask_compile_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  # Raise sites in exception reports name files relative to the source tree.
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  if(VENDRASK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(VENDRASK_SANITIZE)
  # -g1 (line tables only) keeps sanitizer reports readable at a fraction of the compile time of -g.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VENDRASK_TSAN)
  # ThreadSanitizer build (used for the concurrency tests only). GCC warns that it cannot
  # instrument atomic_thread_fence; that warning says nothing about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1 -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Optional developer filter: a regular expression over source paths (relative to the
# repository root) that limits which library sources and tests are compiled. Empty means all.
set(VENDRASK_DEV_SUBSET "" CACHE STRING "Regex limiting compiled vendrask/ sources and tests (development only)")

# vendrask_glob(<out-var> <dir>): the library sources under <dir>, tests excluded.
function(vendrask_glob out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  set(result "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      continue()
    endif()
    if(VENDRASK_DEV_SUBSET AND dir STREQUAL "vendrask" AND NOT f MATCHES "${VENDRASK_DEV_SUBSET}")
      continue()
    endif()
    list(APPEND result ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vendrask_glob_tests(<out-var> <dir>...): the *_test.cpp files under the given dirs.
# tests/concurrency/ is left out: those tests form an executable of their own.
function(vendrask_glob_tests out)
  set(result "")
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
    foreach(f IN LISTS all)
      if(VENDRASK_DEV_SUBSET AND NOT f MATCHES "${VENDRASK_DEV_SUBSET}")
        continue()
      endif()
      if(f MATCHES "^tests/concurrency/" AND NOT dir STREQUAL "tests/concurrency")
        continue()
      endif()
      list(APPEND result ${PROJECT_SOURCE_DIR}/${f})
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vendrask_library(<name> <dir> DEPS ...): one shared library from every .cpp under <dir>.
function(vendrask_library name dir)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  vendrask_glob(srcs ${dir})
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(vendrask_${name} ${srcs})
  add_library(vendrask::${name} ALIAS vendrask_${name})
  set_target_properties(vendrask_${name} PROPERTIES OUTPUT_NAME vendrask_${name} EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION} SOVERSION ${VENDRASK_SOVERSION})
  target_include_directories(vendrask_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vendrask>)
  target_link_libraries(vendrask_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vendrask_compile_options(vendrask_${name})
  install(TARGETS vendrask_${name} EXPORT vendraskTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Public headers only: internal.hpp files are the implementation's own, test_support.hpp
  # files the tests', and a few named headers serve only the library's own sources (the
  # client's name look-up and reply decoding, the tickets file under the ticket store).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vendrask/${dir}
    FILES_MATCHING PATTERN "*.hpp" PATTERN "internal.hpp" EXCLUDE PATTERN "test_support.hpp" EXCLUDE
    REGEX "/openai/(resolver|content_coding)\\.hpp$" EXCLUDE
    REGEX "/agents/feedback/tickets_file\\.hpp$" EXCLUDE)
endfunction()

# vendrask_tests(<name> DIRS ... LIBS ...): one test executable for a library.
function(vendrask_tests name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  vendrask_glob_tests(srcs ${ARG_DIRS})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vendrask::testing GTest::gmock GTest::gtest GTest::gtest_main)
  vendrask_compile_options(${name})
  target_compile_definitions(${name} PRIVATE VENDRASK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VENDRASK_SOVERSION="${VENDRASK_SOVERSION}")
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 ENVIRONMENT "VENDRASK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
