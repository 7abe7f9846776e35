foreach(prog RUNTIME CLI)
  # The runtime answers with its command name kelv-runtime-conf, the CLI with kelv-cli.
  execute_process(COMMAND ${${prog}} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^kelv(-runtime-conf|-cli)? [0-9]+\\.[0-9]+\\.[0-9]+")
    message(FATAL_ERROR "${${prog}} --version: rc=${rc} out=${out}")
  endif()
endforeach()
