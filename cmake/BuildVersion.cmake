# The build version ("<label>-<first seven hex digits of the revision>") is
# written at every build, so a commit after configuring is not missed; the
# file is only touched when its text changes.
set(BRISVANE_VERSION_SOURCE "${CMAKE_BINARY_DIR}/generated/build_version.cpp")
add_custom_target(brisvane_version_source
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${BRISVANE_VERSION_SOURCE}
          -DLABEL=${BRISVANE_VERSION_LABEL}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteBuildVersion.cmake
  BYPRODUCTS ${BRISVANE_VERSION_SOURCE}
  COMMENT "Checking the build version")
