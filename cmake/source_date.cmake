# The time that the Windows programs and their zip carry, so that one commit builds the same
# bytes whoever builds it and whenever: SOURCE_DATE_EPOCH if the environment sets it, otherwise
# the time of the commit that is checked out, otherwise (a tree without git) the time of the
# project's CMakeLists.txt as it was unpacked. The linker takes it for the PE timestamp (and
# strip keeps it), and the zip's entries get it as their time.
#
# Sets ORBINEL_SOURCE_DATE_EPOCH, and CMAKE_CXX_LINKER_LAUNCHER for the targets defined after
# this file is included.

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ORBINEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(ORBINEL_SOURCE_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE ORBINEL_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A new commit or another checkout moves the time: CMake runs again when HEAD's log grows.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(head_log)
      get_filename_component(head_log "${head_log}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(EXISTS "${head_log}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_log}")
      endif()
    endif()
  endif()
  if(NOT ORBINEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt ORBINEL_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
if(NOT ORBINEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${ORBINEL_SOURCE_DATE_EPOCH}', not a number of seconds")
endif()

set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORBINEL_SOURCE_DATE_EPOCH})
