# GoogleTest for a cross build (the Windows tests), compiled from Debian's sources (the package
# googletest, under /usr/src/googletest) with the build's own compiler: GTest::gtest and
# GTest::gtest_main, as find_package(GTest) gives them to a native build. Nothing is downloaded.
set(ORBINEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources, for a cross build's tests")
if(NOT EXISTS ${ORBINEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are not in ${ORBINEL_GOOGLETEST_SOURCE} "
                      "(scripts/install-deps.sh windows installs them)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest is built with its own warnings, not with this project's (nor as errors).
get_directory_property(orbinel_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${ORBINEL_GOOGLETEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${orbinel_compile_options}")
