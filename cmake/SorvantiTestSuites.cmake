# Included by CTest (see sorvanti_test_suites in SorvantiModule.cmake), which reads it under old
# policies (no IN_LIST): adds one CTest test per GoogleTest suite of a test program, listing the
# suites when the program is newer than the list.
# A process per suite instead of per test: starting a sanitizer build of a large test program
# costs about a second of CPU, more than most of its tests.

# sorvanti_add_test_suites(<program> <working directory> <list file>)
function(sorvanti_add_test_suites program directory list)
  get_filename_component(name ${program} NAME)
  if(NOT EXISTS "${program}")
    add_test(${name}_NOT_BUILT ${program})
    return()
  endif()
  if(NOT EXISTS "${list}" OR "${program}" IS_NEWER_THAN "${list}")
    execute_process(COMMAND ${program} --gtest_list_tests WORKING_DIRECTORY ${directory}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
    if(NOT result EQUAL 0)
      add_test(${name}_NOT_LISTED ${program} --gtest_list_tests)
      return()
    endif()
    # "Suite." lines (a comment may follow) name a suite; indented lines are its tests.
    string(REPLACE "\n" ";" lines "${listing}")
    set(suites "")
    set(suite "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #]+)\\.( .*)?$")
        set(suite ${CMAKE_MATCH_1})
      elseif(line MATCHES "^  ([^ #]+)" AND NOT suite STREQUAL "")
        if(NOT suite MATCHES "^DISABLED_" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
          list(FIND suites ${suite} known)
          if(known EQUAL -1)
            list(APPEND suites ${suite})
            set(count_${suite} 0)
          endif()
          math(EXPR count_${suite} "${count_${suite}} + 1")
        endif()
      endif()
    endforeach()
    set(content "")
    foreach(suite IN LISTS suites)
      string(APPEND content "${suite} ${count_${suite}}\n")
    endforeach()
    file(WRITE ${list} "${content}")
  endif()
  file(STRINGS ${list} entries)
  foreach(entry IN LISTS entries)
    separate_arguments(parts UNIX_COMMAND "${entry}")
    list(GET parts 0 suite)
    list(GET parts 1 count)
    # Suite names are unique within a program; another program's suite of the same name is told
    # apart by its program's name.
    set(test ${suite})
    get_property(taken GLOBAL PROPERTY SORVANTI_TEST_SUITE_NAMES)
    list(FIND taken ${test} known)
    if(NOT known EQUAL -1)
      set(test ${name}.${suite})
    endif()
    set_property(GLOBAL APPEND PROPERTY SORVANTI_TEST_SUITE_NAMES ${test})
    add_test(${test} ${program} --gtest_filter=${suite}.*)
    # Each test of the suite keeps the ten minutes it had alone.
    math(EXPR timeout "600 * ${count}")
    # A test process and the programs it starts get the simulated audio hardware unless a test
    # says otherwise: no test may reach a real sound card.
    set_tests_properties(${test} PROPERTIES WORKING_DIRECTORY ${directory} TIMEOUT ${timeout}
                         ENVIRONMENT "SORVANTI_SIMULATED_AUDIO=")
  endforeach()
endfunction()
