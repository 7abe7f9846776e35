foreach(prog RUNTIME CLI)
  # The runtime answers with its command name kelv-runtime-conf, the CLI with kelv-cli. The
  # runtime draws its banner before it reads its options, so the version is the last line.
  execute_process(COMMAND ${${prog}} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "(^|\n)kelv(-runtime-conf|-cli)? [0-9]+\\.[0-9]+\\.[0-9]+\n?$")
    message(FATAL_ERROR "${${prog}} --version: rc=${rc} out=${out}")
  endif()
endforeach()
