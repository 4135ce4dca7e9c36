# tesvo_version_resource(<target> <description>): on Windows, the program
# carries a VERSIONINFO resource with the project's version (windres); the
# update check reads its running version from it. Nothing elsewhere.
if(WIN32)
  enable_language(RC)
endif()

function(tesvo_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(TESVO_RC_NAME ${target})
  set(TESVO_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/win64/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
