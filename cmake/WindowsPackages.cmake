# What a Windows administrator downloads: a zip (CPack) with spoolpacer.exe,
# the Windows README and the license as text, and an MSI built with wixl
# from packaging/windows/spoolpacer.wxs; both hold the same stripped program.
install(TARGETS spoolpacer RUNTIME DESTINATION .)
# Text files for Notepad and friends: CR LF line ends.
foreach(pair "packaging/windows/README.txt|README.txt" "LICENSE|LICENSE.txt")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  file(READ ${CMAKE_SOURCE_DIR}/${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/${target} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${source})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)

# The program as shipped: without its debugging information, as the zip's
# (CPack strips what it installs).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/msi/spoolpacer.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/msi
  COMMAND ${CMAKE_STRIP} -o ${CMAKE_BINARY_DIR}/msi/spoolpacer.exe $<TARGET_FILE:spoolpacer>
  DEPENDS spoolpacer
  VERBATIM)

# Windows Installer compares the first three fields of a version only, the
# third at most 65535: the MSI's is major.minor.build, where the build
# number (the count of commits, so that every later build of main is a
# newer one; 0 outside a git checkout) may be given instead.
set(SPOOLPACER_BUILD_NUMBER "" CACHE STRING "The MSI's build number (default: the count of commits)")
set(build_number "${SPOOLPACER_BUILD_NUMBER}")
if(build_number STREQUAL "")
  execute_process(COMMAND git rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE build_number OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_failed ERROR_QUIET)
  if(git_failed OR NOT build_number MATCHES "^[0-9]+$")
    set(build_number 0)
  endif()
endif()
if(NOT build_number MATCHES "^[0-9]+$" OR build_number GREATER 65535)
  message(FATAL_ERROR "SPOOLPACER_BUILD_NUMBER must be a whole number up to 65535: ${build_number}")
endif()
set(SPOOLPACER_MSI_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${build_number}")
message(STATUS "The MSI's version: ${SPOOLPACER_MSI_VERSION}")

# The MSI, with wixl; packaging/windows/finish-msi.sh adds what wixl
# cannot write.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/spoolpacer.msi
  COMMAND wixl -a x64 -D Version=${SPOOLPACER_MSI_VERSION} -D Exe=msi/spoolpacer.exe
          -D Readme=README.txt -D License=LICENSE.txt -o spoolpacer.msi.partial
          ${CMAKE_SOURCE_DIR}/packaging/windows/spoolpacer.wxs
  COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/windows/finish-msi.sh spoolpacer.msi.partial
  COMMAND ${CMAKE_COMMAND} -E rename spoolpacer.msi.partial spoolpacer.msi
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS ${CMAKE_BINARY_DIR}/msi/spoolpacer.exe ${CMAKE_SOURCE_DIR}/packaging/windows/spoolpacer.wxs
          ${CMAKE_SOURCE_DIR}/packaging/windows/finish-msi.sh
          ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt
  VERBATIM)
add_custom_target(spoolpacer_msi ALL DEPENDS ${CMAKE_BINARY_DIR}/spoolpacer.msi)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME spoolpacer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
