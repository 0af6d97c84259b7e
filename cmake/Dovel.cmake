include(GoogleTest)

# A shared library that is one of the system's files: no "lib" prefix, in the plug-in's directory.
function(dovel_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${DOVEL_OUT_DIR})
endfunction()

# Compile these sources with OpenSSL's deprecation warnings silenced (engine calls are deprecated in 3.x).
function(dovel_engine_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-Wno-deprecated-declarations")
endfunction()

# dovel_gtest(name SOURCES ... [LIBS ...] [ENV VAR=value ...])
# Test programs stay in their own build folder; they know the plug-in's directory as DOVEL_OUT_DIR.
function(dovel_gtest target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ENV;DEPENDS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    DOVEL_OUT_DIR="${DOVEL_OUT_DIR}"
    DOVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    DOVEL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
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
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 ENVIRONMENT "DOVEL_OUT_DIR=${DOVEL_OUT_DIR};${A_ENV}")
endfunction()
