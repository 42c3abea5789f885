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

# The MSI's version is the build's (see the top-level CMakeLists.txt).
set(SPOOLPACER_MSI_VERSION "${PROJECT_VERSION}")

# The MSI, with wixl; packaging/windows/finish-msi.sh adds what wixl
# cannot write. An unnumbered build makes none: Windows Installer would take its version
# for a real build's, older or newer, and refuse or replace one by it.
if(SPOOLPACER_NUMBERED)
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
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME spoolpacer)
set(CPACK_PACKAGE_VERSION ${SPOOLPACER_VERSION_TEXT})
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
