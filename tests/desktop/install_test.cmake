# `cmake --install` of the build tree BUILD_DIR into a fresh prefix whose
# path holds a space: the programs, the addon (when built), the icon, and the
# desktop entry naming the installed program by its full, quoted path.
#   cmake -DBUILD_DIR=<build> -P install_test.cmake
set(prefix "${BUILD_DIR}/test-install/a prefix")
file(REMOVE_RECURSE "${BUILD_DIR}/test-install")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed (${status}):\n${output}")
endif()

set(expected
  bin/quorvex-desktop
  bin/quorvex-server
  share/icons/hicolor/scalable/apps/com.quorvex.desktop.svg
  share/applications/com.quorvex.desktop.desktop)
if(EXISTS "${BUILD_DIR}/lib/libquorvex_core.node")
  list(APPEND expected lib/quorvex/libquorvex_core.node)
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(program quorvex-desktop quorvex-server)
  execute_process(COMMAND test -x "${prefix}/bin/${program}" RESULT_VARIABLE not_executable)
  if(not_executable)
    message(FATAL_ERROR "not executable: bin/${program}")
  endif()
endforeach()

file(STRINGS "${prefix}/share/applications/com.quorvex.desktop.desktop" entry)
foreach(line
    "[Desktop Entry]"
    "Type=Application"
    "Name=Quorvex"
    "Exec=\"${prefix}/bin/quorvex-desktop\""
    "TryExec=${prefix}/bin/quorvex-desktop"
    "Icon=com.quorvex.desktop"
    "StartupWMClass=com.quorvex.desktop")
  list(FIND entry "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks the line ${line}:\n${entry}")
  endif()
endforeach()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND "${VALIDATE}" "${prefix}/share/applications/com.quorvex.desktop.desktop"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate refuses the entry:\n${output}")
  endif()
endif()
file(REMOVE_RECURSE "${BUILD_DIR}/test-install")
