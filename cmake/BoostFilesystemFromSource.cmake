# Boost.Filesystem for the Windows build, compiled from the source of the
# same Boost the Linux build uses (Debian's boost1.74 source package, fetched
# by scripts/install-windows-deps). SPOOLPACER_BOOST_SOURCE holds its merged
# headers (include/) and the library's sources (libs/filesystem/src/).
set(SPOOLPACER_BOOST_SOURCE "" CACHE PATH "Boost 1.74 source with include/ and libs/filesystem/src/")
if(NOT EXISTS "${SPOOLPACER_BOOST_SOURCE}/libs/filesystem/src/operations.cpp")
  message(FATAL_ERROR "SPOOLPACER_BOOST_SOURCE must name the Boost source (scripts/install-windows-deps)")
endif()
file(GLOB boost_filesystem_sources "${SPOOLPACER_BOOST_SOURCE}/libs/filesystem/src/*.cpp")
add_library(boost_filesystem_static STATIC ${boost_filesystem_sources})
target_include_directories(boost_filesystem_static SYSTEM PUBLIC "${SPOOLPACER_BOOST_SOURCE}/include")
target_compile_definitions(boost_filesystem_static
  PUBLIC BOOST_FILESYSTEM_STATIC_LINK=1 BOOST_ALL_NO_LIB
  PRIVATE BOOST_FILESYSTEM_SOURCE)
# The library's own code is Boost's, built as Boost builds it.
target_compile_options(boost_filesystem_static PRIVATE -w)
target_link_libraries(boost_filesystem_static PUBLIC bcrypt)
add_library(Boost::filesystem ALIAS boost_filesystem_static)
