# What a Windows administrator downloads: a zip (CPack) with spoolpacer.exe,
# the README as text and the license, and an MSI built with wixl
# (scripts/package-windows) from packaging/windows/spoolpacer.wxs.
install(TARGETS spoolpacer RUNTIME DESTINATION .)
configure_file(README.md ${CMAKE_BINARY_DIR}/README.txt COPYONLY)
configure_file(LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt COPYONLY)
install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)

# The MSI, with wixl; packaging/windows/add-path-entry.sh adds the PATH
# entry that wixl cannot write.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/spoolpacer.msi
  COMMAND wixl -a x64 -D Version=${PROJECT_VERSION} -D Exe=$<TARGET_FILE_NAME:spoolpacer>
          -D Readme=README.txt -D License=LICENSE.txt -o spoolpacer.msi.partial
          ${CMAKE_SOURCE_DIR}/packaging/windows/spoolpacer.wxs
  COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/windows/add-path-entry.sh spoolpacer.msi.partial
  COMMAND ${CMAKE_COMMAND} -E rename spoolpacer.msi.partial spoolpacer.msi
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS spoolpacer ${CMAKE_SOURCE_DIR}/packaging/windows/spoolpacer.wxs
          ${CMAKE_SOURCE_DIR}/packaging/windows/add-path-entry.sh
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
