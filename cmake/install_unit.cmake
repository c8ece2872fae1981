# Run by `cmake --install`: writes the helper's systemd user unit from
# cmake/helper.service.in, naming the executable where this very install
# puts it (the prefix given to --install counts; DESTDIR does not, since the
# files are moved from there to the prefix).
#
# Set before: KA_UNIT_TEMPLATE, KA_UNIT_NAME, KA_UNIT_DIR and KA_BIN_DIR
# (the last two under the prefix unless absolute).
foreach(dir KA_UNIT_DIR KA_BIN_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()

# One argument in systemd's quoting: backslashes and double quotes escaped,
# and "%" doubled so that it is not read as a specifier.
set(exe "${KA_BIN_DIR}/kivo-assist")
string(REPLACE "\\" "\\\\" exe "${exe}")
string(REPLACE "\"" "\\\"" exe "${exe}")
string(REPLACE "%" "%%" exe "${exe}")
set(KA_UNIT_EXEC "\"${exe}\"")

set(unit "$ENV{DESTDIR}${KA_UNIT_DIR}/${KA_UNIT_NAME}")
message(STATUS "Installing: ${unit}")
configure_file("${KA_UNIT_TEMPLATE}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${KA_UNIT_DIR}/${KA_UNIT_NAME}")
