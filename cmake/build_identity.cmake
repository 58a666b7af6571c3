# Writes OUTPUT, a header that defines BILEVELIZE_BUILD_IDENTITY: the git commit of SOURCE_DIR
# where it is a git checkout, with "+" and a digest of the sources when they differ from that
# commit, and "sources-" and that digest where there is no commit (a source tarball, say). Run at
# every build, so that the identity follows the code; the header is rewritten only when it changes.
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P build_identity.cmake
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/tool/*" "${SOURCE_DIR}/binarisation/*")
list(APPEND sources CMakeLists.txt cmake/build_identity.cmake)
list(SORT sources)
set(listing "")
foreach(source IN LISTS sources)
  file(SHA256 "${SOURCE_DIR}/${source}" digest)
  string(APPEND listing "${source} ${digest}\n")
endforeach()
string(SHA256 digest "${listing}")
string(SUBSTRING "${digest}" 0 16 digest)

set(identity "sources-${digest}")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --verify HEAD
                  RESULT_VARIABLE no_commit OUTPUT_VARIABLE commit ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Only a tree of this project's own counts: a tarball unpacked inside another checkout does not.
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(top "${top}" REALPATH)
  get_filename_component(here "${SOURCE_DIR}" REALPATH)
  if(NOT no_commit AND top STREQUAL here)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" status --porcelain --
                            tool binarisation CMakeLists.txt cmake
                    OUTPUT_VARIABLE changed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(identity "${commit}")
    if(NOT changed STREQUAL "")
      set(identity "${commit}+${digest}")
    endif()
  endif()
endif()

set(text "#define BILEVELIZE_BUILD_IDENTITY \"${identity}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
