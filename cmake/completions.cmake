# Install-time step: the completion scripts of `orvane`, printed by the built program, in the
# folders the shells read packaged completions from.
set(base "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${orvane_datadir}")
foreach(entry "bash;bash-completion/completions/orvane" "zsh;zsh/vendor-completions/_orvane"
              "fish;fish/vendor_completions.d/orvane.fish")
  list(GET entry 0 shell)
  list(GET entry 1 file)
  execute_process(COMMAND "${orvane_cli}" completions ${shell} OUTPUT_VARIABLE script RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR script STREQUAL "")
    message(FATAL_ERROR "`orvane completions ${shell}` failed (${rc})")
  endif()
  message(STATUS "Installing: ${base}/${file}")
  file(WRITE "${base}/${file}" "${script}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${base}/${file}")
endforeach()
