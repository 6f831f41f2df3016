# BLAKE3: Debian ships the official C implementation as sources inside the Rust
# crate package; compile it into a static library here (nothing is copied).
file(GLOB BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_DIR)
if(NOT EXISTS ${BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
add_library(orvanta_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c
  ${BLAKE3_DIR}/blake3_dispatch.c
  ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(orvanta_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_options(orvanta_blake3 PRIVATE -w)

find_library(ARGON2_LIBRARY argon2 REQUIRED)
find_path(ARGON2_INCLUDE_DIR argon2.h REQUIRED)
add_library(orvanta_argon2 INTERFACE)
target_link_libraries(orvanta_argon2 INTERFACE ${ARGON2_LIBRARY})
target_include_directories(orvanta_argon2 INTERFACE ${ARGON2_INCLUDE_DIR})

# xxHash is used from its header alone (XXH_INLINE_ALL): nothing to link.
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
add_library(orvanta_xxhash INTERFACE)
target_include_directories(orvanta_xxhash INTERFACE ${XXHASH_INCLUDE_DIR})
