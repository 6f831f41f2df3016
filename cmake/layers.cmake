# One static library per layer folder of src/, and one GoogleTest executable per
# matching folder of tests/cpp/. Sources are globbed so that adding a file needs
# no edit here; CONFIGURE_DEPENDS re-globs on every build.
#
#   orvanta_layer(<folder> [WHOLE_SUITE_TEST] [SUBJECTS <subfolders...>] DEPENDS <targets...>)
#
# makes target orvanta_<folder> (folder slashes become underscores) and, when
# tests/cpp/<folder> holds *_test.cpp files, target <name>_tests. SUBJECTS are
# subfolders that belong to the same library (and test executable): they sort
# a layer's files by subject without making layers of their own.
# WHOLE_SUITE_TEST adds one more CTest entry, <name>_tests.whole_suite, that
# runs the test executable once with every case in one process: CTest runs
# each case in a process of its own, which hides state that one case leaves
# in the process (or the thread) for the next.
set(ORVANTA_LAYERS "" CACHE INTERNAL "")

function(orvanta_layer folder)
  cmake_parse_arguments(L "WHOLE_SUITE_TEST" "" "SUBJECTS;DEPENDS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  set(source_globs ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/src/${folder}/*.c)
  set(test_globs ${PROJECT_SOURCE_DIR}/tests/cpp/${folder}/*.cpp)
  foreach(subject ${L_SUBJECTS})
    list(APPEND source_globs ${PROJECT_SOURCE_DIR}/src/${folder}/${subject}/*.cpp
                             ${PROJECT_SOURCE_DIR}/src/${folder}/${subject}/*.c)
    list(APPEND test_globs ${PROJECT_SOURCE_DIR}/tests/cpp/${folder}/${subject}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  if(sources)
    # Batches (cmake/unity_batches.cmake) more than halve the layers' cold
    # compile time. Configure with -DORVANTA_UNITY_BUILD=OFF while editing one
    # unit over and over.
    set(compiled ${sources})
    if(ORVANTA_UNITY_BUILD)
      # C sources are compiled alone.
      set(batched ${sources})
      list(FILTER batched INCLUDE REGEX "\\.cpp$")
      orvanta_unity_batches(compiled ${name} ${PROJECT_SOURCE_DIR}/src ${ORVANTA_UNITY_BATCH}
                            ${batched})
      # The sources stay listed for IDEs; the batches compile them.
      set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND compiled ${sources})
    endif()
    add_library(orvanta_${name} STATIC ${compiled})
    target_include_directories(orvanta_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvanta_${name} PUBLIC ${L_DEPENDS})
  else()
    # A layer whose first code has not arrived yet still forwards its dependencies.
    add_library(orvanta_${name} INTERFACE)
    target_include_directories(orvanta_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvanta_${name} INTERFACE ${L_DEPENDS})
  endif()
  set(ORVANTA_LAYERS ${ORVANTA_LAYERS} orvanta_${name} CACHE INTERNAL "")

  if(ORVANTA_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
    if(tests)
      set(compiled ${tests})
      if(ORVANTA_UNITY_BUILD)
        orvanta_unity_batches(compiled ${name}_tests ${PROJECT_SOURCE_DIR}/tests/cpp
                              ${ORVANTA_TEST_BATCH} ${tests})
        set_source_files_properties(${tests} PROPERTIES HEADER_FILE_ONLY ON)
        list(APPEND compiled ${tests})
      endif()
      add_executable(${name}_tests ${compiled})
      target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
      target_link_libraries(${name}_tests PRIVATE orvanta_${name} GTest::gtest_main)
      # Test units are many and template-heavy (GoogleTest, the trees), and
      # -O2 spends much of their compile time on code that runs once; -Og
      # compiles them faster than -O0 and still runs the suites quickly. The
      # libraries under test keep the release flags.
      target_compile_options(${name}_tests PRIVATE $<$<CONFIG:Release>:-Og>)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "ORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      if(L_WHOLE_SUITE_TEST)
        add_test(NAME ${name}_tests.whole_suite COMMAND ${name}_tests)
        set_tests_properties(${name}_tests.whole_suite PROPERTIES
          ENVIRONMENT "ORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      endif()
    endif()
  endif()
endfunction()
