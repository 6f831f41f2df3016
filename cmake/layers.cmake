# One static library per layer folder of src/, and one GoogleTest executable per
# matching folder of tests/cpp/. Sources are globbed so that adding a file needs
# no edit here; CONFIGURE_DEPENDS re-globs on every build.
#
#   orvanta_layer(<folder> DEPENDS <targets...>)
#
# makes target orvanta_<folder> (folder slashes become underscores) and, when
# tests/cpp/<folder> holds *_test.cpp files, target <name>_tests.
set(ORVANTA_LAYERS "" CACHE INTERNAL "")

function(orvanta_layer folder)
  cmake_parse_arguments(L "" "" "DEPENDS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${folder}/*.c)
  if(sources)
    add_library(orvanta_${name} STATIC ${sources})
    target_include_directories(orvanta_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvanta_${name} PUBLIC ${L_DEPENDS})
    # Unity batches: the headers every unit of a layer includes (the standard
    # library, fmt, the layer's own) are parsed and their templates compiled
    # once per batch instead of once per unit, which more than halves the
    # layers' cold compile time. File-local names (anonymous namespaces,
    # statics) must therefore be unique within a layer. Configure with
    # -DORVANTA_UNITY_BUILD=OFF while editing one unit over and over.
    if(ORVANTA_UNITY_BUILD)
      set_target_properties(orvanta_${name} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVANTA_UNITY_BATCH})
    endif()
  else()
    # A layer whose first code has not arrived yet still forwards its dependencies.
    add_library(orvanta_${name} INTERFACE)
    target_include_directories(orvanta_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvanta_${name} INTERFACE ${L_DEPENDS})
  endif()
  set(ORVANTA_LAYERS ${ORVANTA_LAYERS} orvanta_${name} CACHE INTERNAL "")

  if(ORVANTA_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/${folder}/*.cpp)
    if(tests)
      orvanta_test_batches(batches ${folder} ${tests})
      # The test files stay listed for IDEs; the batches compile them.
      set_source_files_properties(${tests} PROPERTIES HEADER_FILE_ONLY ON)
      add_executable(${name}_tests ${batches} ${tests})
      target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
      target_link_libraries(${name}_tests PRIVATE orvanta_${name} GTest::gtest_main)
      # Test units are many and template-heavy (GoogleTest, the trees), and
      # -O2 spends much of their compile time on code that runs once; -Og
      # compiles them faster than -O0 and still runs the suites quickly. The
      # libraries under test keep the release flags.
      target_compile_options(${name}_tests PRIVATE $<$<CONFIG:Release>:-Og>)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "ORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
