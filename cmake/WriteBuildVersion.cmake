# Script mode: writes OUTPUT with the build version of SOURCE_DIR.
find_package(Git QUIET)
set(revision "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(revision "")
  endif()
endif()
if(revision MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${revision}" 0 7 revision)
else()
  # Built from an export without git history.
  set(revision "unknown")
endif()
set(BUILD_VERSION "${LABEL}-${revision}")
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[
// Generated at build time; do not edit.
#include "cli/build_version.h"

namespace brisvane::cli {
std::string_view BuildVersion() { return "@BUILD_VERSION@"; }
}  // namespace brisvane::cli
]] @ONLY)
