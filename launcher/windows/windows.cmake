# What the Windows build adds to a launcher: its icon and version resource,
# and the installer that packs it.

set(QUENWOLD_PUBLISHER "Quenwold" CACHE STRING
    "Publisher named in launcher.exe's version resource and by the installer (Apps & features)")
# It is written into a resource script and an NSIS script as it is.
if(QUENWOLD_PUBLISHER STREQUAL "" OR QUENWOLD_PUBLISHER MATCHES "[\"\\$\t\r\n]")
  message(FATAL_ERROR "QUENWOLD_PUBLISHER must be a name without \", \\, $, tabs or line breaks, "
    "not \"${QUENWOLD_PUBLISHER}\"")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(QUENWOLD_MAKENSIS makensis DOC "makensis of NSIS 3, which builds the installer (Debian: nsis)")

set(quenwold_windows_dir ${CMAKE_CURRENT_LIST_DIR})
set(QUENWOLD_ICON ${PROJECT_BINARY_DIR}/quenwold.ico)
add_custom_command(
  OUTPUT ${QUENWOLD_ICON} ${PROJECT_BINARY_DIR}/setup-panel.bmp
  COMMAND Python3::Interpreter ${quenwold_windows_dir}/make_icon.py ${QUENWOLD_ICON}
    ${PROJECT_BINARY_DIR}/setup-panel.bmp
  DEPENDS ${quenwold_windows_dir}/make_icon.py
  COMMENT "Drawing the Quenwold icon"
  VERBATIM)
add_custom_target(quenwold_icon DEPENDS ${QUENWOLD_ICON} ${PROJECT_BINARY_DIR}/setup-panel.bmp)

# The resource script, one for every launcher: icon and version are the same.
configure_file(${quenwold_windows_dir}/launcher.rc.in ${PROJECT_BINARY_DIR}/launcher.rc @ONLY)

# quenwold_add_windows_resources(<target>)
function(quenwold_add_windows_resources target)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/launcher.rc)
  # Source properties belong to a directory: set where the target is.
  set_source_files_properties(${PROJECT_BINARY_DIR}/launcher.rc TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS ${PROJECT_BINARY_DIR}/quenwold.ico)
  add_dependencies(${target} quenwold_icon)
endfunction()

# quenwold_add_setup(<target> LAUNCHER <launcher target or file> OUTPUT <installer>
#                    [VERSION <x.y.z>])
# A target that builds the installer of that launcher with makensis; not part
# of the default build. The launcher is packed as it is, so a signed
# launcher.exe must be signed before. When QUENWOLD_SIGN_SCRIPT is set (the
# path of a program that signs the file it is given in place), the installer
# and its uninstaller are signed with it as makensis writes them.
function(quenwold_add_setup target)
  set(quenwold_windows_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(QUENWOLD_ICON ${PROJECT_BINARY_DIR}/quenwold.ico)
  set(panel ${PROJECT_BINARY_DIR}/setup-panel.bmp)
  cmake_parse_arguments(arg "" "LAUNCHER;OUTPUT;VERSION" "" ${ARGN})
  if(NOT arg_LAUNCHER OR NOT arg_OUTPUT)
    message(FATAL_ERROR "quenwold_add_setup(${target}): LAUNCHER and OUTPUT are needed")
  endif()
  if(NOT arg_VERSION)
    set(arg_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT arg_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "quenwold_add_setup(${target}): VERSION must be x.y.z, not \"${arg_VERSION}\"")
  endif()
  if(TARGET ${arg_LAUNCHER})
    set(launcher_file $<TARGET_FILE:${arg_LAUNCHER}>)
  else()
    set(launcher_file ${arg_LAUNCHER})
  endif()
  if(NOT QUENWOLD_MAKENSIS)
    add_custom_target(${target}
      COMMAND ${CMAKE_COMMAND} -E echo "${target}: makensis was not found; install NSIS (Debian: nsis)"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
    return()
  endif()
  set(sign)
  set(sign_depends)
  if(QUENWOLD_SIGN_SCRIPT)
    set(sign -DSIGN_SCRIPT=${QUENWOLD_SIGN_SCRIPT})
    set(sign_depends ${QUENWOLD_SIGN_SCRIPT})
  endif()
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${QUENWOLD_MAKENSIS} -V2 -INPUTCHARSET UTF8
      -DVERSION=${arg_VERSION} -DPUBLISHER=${QUENWOLD_PUBLISHER} -DPRODUCT=${QUENWOLD_GAME_NAME}
      -DLAUNCHER=${launcher_file} -DICON=${QUENWOLD_ICON} -DPANEL=${panel} -DOUTFILE=${arg_OUTPUT} ${sign}
      ${quenwold_windows_dir}/installer.nsi
    DEPENDS ${quenwold_windows_dir}/installer.nsi ${launcher_file} ${QUENWOLD_ICON} ${panel} ${sign_depends}
    COMMENT "Building ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${arg_OUTPUT})
  add_dependencies(${target} quenwold_icon)
  if(TARGET ${arg_LAUNCHER})
    add_dependencies(${target} ${arg_LAUNCHER})
  endif()
endfunction()
