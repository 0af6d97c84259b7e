include(GoogleTest)

# A shared library that is one of the system's files: no "lib" prefix, in the plug-in's directory.
function(dovel_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${DOVEL_OUT_DIR})
endfunction()

# Compile these sources with OpenSSL's deprecation warnings silenced (engine calls are deprecated in 3.x).
function(dovel_engine_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-Wno-deprecated-declarations")
endfunction()

# Test-only modules live in testout/, not among the deliverables in out/. The back ends find their
# PKCS#11 libraries in their own module's folder, so testout/ holds relative links to the soft token
# libraries and the GOST module in out/ (one file each: a process that loads both paths gets one
# copy).
set(DOVEL_TEST_OUT_DIR ${CMAKE_BINARY_DIR}/testout)

# A shared library built only for the tests that must sit beside the soft token libraries.
function(dovel_test_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${DOVEL_TEST_OUT_DIR})
  file(MAKE_DIRECTORY ${DOVEL_TEST_OUT_DIR})
  foreach(library qvpkcs11.so rtPKCS11ZMR.so qvPKCS11x.so)
    file(CREATE_LINK ../out/${library} ${DOVEL_TEST_OUT_DIR}/${library} SYMBOLIC)
  endforeach()
endfunction()

# Appends to the list `var` the soft token libraries and the GOST module among the targets made so
# far: tests that load them must be built after them.
function(dovel_append_soft_tokens var)
  set(targets ${${var}})
  foreach(target qvpkcs11 rtPKCS11ZMR qvPKCS11x)
    if(TARGET ${target})
      list(APPEND targets ${target})
    endif()
  endforeach()
  set(${var} ${targets} PARENT_SCOPE)
endfunction()

# Programs built for tests, the demonstration and the benchmarks find the build and source folders
# at run time (tests/support/test_paths.h); only relative paths are compiled in.
file(RELATIVE_PATH DOVEL_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
if(DOVEL_SOURCE_FROM_BUILD STREQUAL "")
  set(DOVEL_SOURCE_FROM_BUILD .)
endif()
function(dovel_test_paths target)
  file(RELATIVE_PATH test_source ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # tests/support's helpers hold descriptors in platform/win's UniqueFd.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/platform/win)
  target_compile_definitions(${target} PRIVATE
    DOVEL_SOURCE_FROM_BUILD="${DOVEL_SOURCE_FROM_BUILD}"
    DOVEL_TEST_SOURCE_FROM_SOURCE="${test_source}")
endfunction()

# dovel_gtest(name SOURCES ... [LIBS ...] [ENV VAR=value ...] [DEPENDS ...])
# Test programs stay in their own build folder.
function(dovel_gtest target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ENV;DEPENDS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  dovel_test_paths(${target})
  if(DOVEL_ASAN)
    # Programs we do not build (pkcs11-tool, ...) that load our sanitized libraries need the
    # sanitizer runtime preloaded; tests that start them put this in LD_PRELOAD.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_compile_definitions(${target} PRIVATE DOVEL_ASAN_RUNTIME="${asan_runtime}")
  endif()
  if(A_DEPENDS)
    add_dependencies(${target} ${A_DEPENDS})
  endif()
  set(properties TIMEOUT 300)
  if(A_ENV)
    list(APPEND properties ENVIRONMENT "${A_ENV}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()
