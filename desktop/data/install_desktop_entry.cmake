# Run by `cmake --install`: writes the desktop entry with the full path of
# the installed program and installs it. QUORVEX_ENTRY_TEMPLATE,
# QUORVEX_ENTRY_WORK, QUORVEX_BINDIR and QUORVEX_DATADIR come from
# desktop/CMakeLists.txt.
set(program "${CMAKE_INSTALL_PREFIX}/${QUORVEX_BINDIR}/quorvex-desktop")
# Exec= quotes the path; these characters would need escapes of their own.
string(REGEX MATCH "[\"`$\\\\%\n]" unsupported "${program}")
if(unsupported)
  message(FATAL_ERROR "The desktop entry cannot name a program whose path holds `${unsupported}`: ${program}")
endif()
set(QUORVEX_PROGRAM "${program}")
configure_file("${QUORVEX_ENTRY_TEMPLATE}" "${QUORVEX_ENTRY_WORK}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUORVEX_DATADIR}/applications"
     TYPE FILE FILES "${QUORVEX_ENTRY_WORK}")
