# ccache as the compiler launcher, keyed so that two checkouts of the same
# commit share their cache entries: paths under the checkout are hashed
# relative to the build directory (base_dir), the working directory is left
# out of the hash (hash_dir), and the settings travel with the launcher so that
# no user configuration is needed. The build directory must lie inside the
# checkout (build/ by default) for the relative paths to match.
#
# Precompiled headers: ccache hashes the .gch file each unit uses, and the
# .gch restored from the cache in a second checkout is byte-identical to the
# first one's, so units using it hit as well (pch_defines, time_macros).
find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
if(CCACHE_PROGRAM AND ENV_PROGRAM)
  set(ORVANTA_CCACHE_LAUNCHER
    ${ENV_PROGRAM}
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
    CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVANTA_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVANTA_CCACHE_LAUNCHER})
endif()
