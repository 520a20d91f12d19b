# A module is a folder of Sources/ built as one static library. Program modules also build an
# executable from their main.cpp. Sources are found by glob so that adding a component needs no
# edit here.
set(SORVANTI_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# GCC 12 reports -Wrestrict inside libstdc++'s std::string concatenation when it inlines it at -O2
# and above (GCC bug 105329: "bogus restrict warning"), at sizes no string can have. Only for that
# compiler, only for that one diagnostic and only in optimised builds; the Debug builds keep it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND SORVANTI_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
# Test code (suites, fixtures, helper programs) is compiled without optimisation in the Debug
# test build: it roughly halves the build's CPU time, and the code under test keeps its level.
# In the sanitizer build, test code leaves out UndefinedBehaviorSanitizer (a fifth of a test
# file's compile time) and keeps AddressSanitizer; the code under test keeps both.
set(SORVANTI_TEST_CODE_OPTIONS ${SORVANTI_WARNINGS} $<$<CONFIG:Debug>:-O0>
  $<$<BOOL:${SORVANTI_SANITIZE}>:-fno-sanitize=undefined>)
# Test programs are linked as fixed-position executables: a position-independent sanitizer build
# of a large test program spends most of its start-up applying millions of relocations, and every
# test suite starts its program anew.
set(SORVANTI_TEST_LINK_OPTIONS -no-pie)
set(SORVANTI_MODULES "")

# Precompiled headers: the standard and JSON headers that most files include are parsed once per
# set of compile flags instead of once a file. One target of each kind builds the header and the
# others of that kind (same flags up to definitions the headers never test) reuse it. A file must
# still include what it uses: SORVANTI_PCH=OFF builds without them.
set(SORVANTI_PCH_HEADERS <algorithm> <cstdint> <filesystem> <functional> <map> <memory>
  <optional> <set> <span> <sstream> <string> <string_view> <variant> <vector> <nlohmann/json.hpp>)
set(SORVANTI_TEST_PCH_HEADERS ${SORVANTI_PCH_HEADERS} <iostream> <gtest/gtest.h>)

# sorvanti_precompiled_headers(<target> <kind> <header>...): the first target of a kind builds
# the header, later ones reuse it.
function(sorvanti_precompiled_headers target kind)
  if(NOT SORVANTI_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY SORVANTI_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY SORVANTI_PCH_OWNER_${kind} ${target})
  endif()
endfunction()

# Test files are compiled in the batches listed in cmake/TestUnityGroups.txt (one batch a line,
# paths under Tests/): a batch parses the common headers once instead of once a file, which
# takes well over half off their compile time. A file on no line is compiled alone, so a new
# test file never breaks the build; scripts/unity-groups rewrites the list.
set(SORVANTI_TEST_UNITY_GROUPS ${PROJECT_SOURCE_DIR}/cmake/TestUnityGroups.txt)
function(sorvanti_test_unity target)
  if(NOT SORVANTI_TEST_UNITY OR NOT EXISTS ${SORVANTI_TEST_UNITY_GROUPS})
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SORVANTI_TEST_UNITY_GROUPS})
  get_target_property(sources ${target} SOURCES)
  file(STRINGS ${SORVANTI_TEST_UNITY_GROUPS} lines REGEX "^[^#]")
  set(group 0)
  foreach(line IN LISTS lines)
    math(EXPR group "${group} + 1")
    separate_arguments(files UNIX_COMMAND "${line}")
    foreach(file IN LISTS files)
      set(path ${PROJECT_SOURCE_DIR}/Tests/${file})
      if(path IN_LIST sources)
        set_source_files_properties(${path} PROPERTIES UNITY_GROUP batch${group})
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(sorvanti_module name)
  cmake_parse_arguments(M "PROGRAM" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/Sources/${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(lib ${name})
  if(M_PROGRAM)
    set(lib ${name}Library)
  endif()
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
    target_compile_options(${lib} PRIVATE ${SORVANTI_WARNINGS})
    sorvanti_precompiled_headers(${lib} product ${SORVANTI_PCH_HEADERS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/Sources)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  if(M_PROGRAM AND EXISTS ${dir}/main.cpp)
    add_executable(${name} ${dir}/main.cpp)
    target_link_libraries(${name} PRIVATE ${lib})
    target_compile_options(${name} PRIVATE ${SORVANTI_WARNINGS})
    sorvanti_precompiled_headers(${name} product ${SORVANTI_PCH_HEADERS})
  endif()
  set(SORVANTI_MODULES ${SORVANTI_MODULES} ${name} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY SORVANTI_LIB_${name} ${lib})
endfunction()

# Tests/Fixtures: shared fake clock, file faults, fake server, simulated hardware, fixture files.
function(sorvanti_fixtures)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Tests/Fixtures/*.cpp)
  set(libs "")
  foreach(m ${SORVANTI_MODULES})
    get_property(lib GLOBAL PROPERTY SORVANTI_LIB_${m})
    list(APPEND libs ${lib})
  endforeach()
  if(sources)
    set(fixture_scope PUBLIC)
    add_library(SorvantiFixtures STATIC ${sources})
    target_link_libraries(SorvantiFixtures PUBLIC ${libs} GTest::gtest GTest::gmock SorvantiHttplib)
    target_include_directories(SorvantiFixtures PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
    target_compile_options(SorvantiFixtures PRIVATE ${SORVANTI_TEST_CODE_OPTIONS})
    sorvanti_precompiled_headers(SorvantiFixtures test ${SORVANTI_TEST_PCH_HEADERS})
    sorvanti_test_unity(SorvantiFixtures)
  else()
    set(fixture_scope INTERFACE)
    add_library(SorvantiFixtures INTERFACE)
    target_link_libraries(SorvantiFixtures INTERFACE ${libs} GTest::gtest GTest::gmock SorvantiHttplib)
    target_include_directories(SorvantiFixtures INTERFACE ${PROJECT_SOURCE_DIR}/Tests)
  endif()
  target_compile_definitions(SorvantiFixtures ${fixture_scope}
    SORVANTI_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/Tests")
endfunction()

# Runs each GoogleTest suite of a test program as one CTest test named after the suite; the suites
# are listed when CTest starts (cmake/SorvantiTestSuites.cmake).
function(sorvanti_test_suites target)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include} CONTENT
"include(\"${PROJECT_SOURCE_DIR}/cmake/SorvantiTestSuites.cmake\")
sorvanti_add_test_suites(\"$<TARGET_FILE:${target}>\" \"${CMAKE_CURRENT_BINARY_DIR}\"
  \"${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.txt\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# Tests/<Module>Tests/**/*.cpp become one GoogleTest program per module; helper programs that
# tests start live in Tests/<Module>Tests/Programs/<name>.cpp, one executable each.
function(sorvanti_module_tests)
  foreach(m ${SORVANTI_MODULES})
    set(dir ${PROJECT_SOURCE_DIR}/Tests/${m}Tests)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/Programs/")
    file(GLOB programs CONFIGURE_DEPENDS ${dir}/Programs/*.cpp)
    get_property(lib GLOBAL PROPERTY SORVANTI_LIB_${m})
    set(helper_defs "")
    foreach(p ${programs})
      get_filename_component(pname ${p} NAME_WE)
      add_executable(${pname} ${p})
      target_link_libraries(${pname} PRIVATE ${lib})
      target_link_options(${pname} PRIVATE ${SORVANTI_TEST_LINK_OPTIONS})
      target_compile_options(${pname} PRIVATE ${SORVANTI_TEST_CODE_OPTIONS})
      string(TOUPPER ${pname} upper)
      list(APPEND helper_defs SORVANTI_HELPER_${upper}="$<TARGET_FILE:${pname}>")
    endforeach()
    if(sources)
      add_executable(${m}Tests ${sources})
      target_link_libraries(${m}Tests PRIVATE ${lib} SorvantiFixtures GTest::gtest_main GTest::gmock)
      target_link_options(${m}Tests PRIVATE ${SORVANTI_TEST_LINK_OPTIONS})
      target_compile_options(${m}Tests PRIVATE ${SORVANTI_TEST_CODE_OPTIONS})
      target_compile_definitions(${m}Tests PRIVATE ${helper_defs})
      sorvanti_precompiled_headers(${m}Tests test ${SORVANTI_TEST_PCH_HEADERS})
      sorvanti_test_unity(${m}Tests)
      if(TARGET ${m} AND NOT lib STREQUAL m)
        target_compile_definitions(${m}Tests PRIVATE SORVANTI_PROGRAM="$<TARGET_FILE:${m}>")
        add_dependencies(${m}Tests ${m})
      endif()
      foreach(p ${programs})
        get_filename_component(pname ${p} NAME_WE)
        add_dependencies(${m}Tests ${pname})
      endforeach()
      if(SORVANTI_TEST_PER_SUITE)
        sorvanti_test_suites(${m}Tests)
      else()
        gtest_discover_tests(${m}Tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
          PROPERTIES TIMEOUT 600 ENVIRONMENT "SORVANTI_SIMULATED_AUDIO=")
      endif()
    endif()
  endforeach()
endfunction()
