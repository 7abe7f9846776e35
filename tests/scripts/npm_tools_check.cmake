# scripts/npm-tools-check.cjs on a small tools folder: one direct dependency `a` (pinned 1.0.0,
# declaring the program a-cli) and `b`, which the lock file lists as a's dependency. Each case
# damages the complete folder one way, as an install cut short would, and the check must say what
# is missing; the complete folder gives no output.
# cmake -DNODE=<node> -DCHECK=<repo>/scripts/npm-tools-check.cjs -DWORK=<scratch folder> -P npm_tools_check.cmake
cmake_minimum_required(VERSION 3.25)
function(make_tools dir)
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/package.json [[{"name": "t", "private": true, "dependencies": {"a": "1.0.0"}}]])
  file(WRITE ${dir}/package-lock.json [[{"name": "t", "lockfileVersion": 3, "packages": {
    "": {"dependencies": {"a": "1.0.0"}},
    "node_modules/a": {"version": "1.0.0", "dependencies": {"b": "2.0.0"}, "bin": {"a-cli": "cli.js"}},
    "node_modules/b": {"version": "2.0.0"},
    "node_modules/c-linux-only": {"version": "1.0.0", "optional": true}}}]])
  file(WRITE ${dir}/node_modules/a/package.json [[{"name": "a", "version": "1.0.0", "bin": {"a-cli": "cli.js"}}]])
  file(WRITE ${dir}/node_modules/a/cli.js "")
  file(WRITE ${dir}/node_modules/.bin/a-cli "")
  file(WRITE ${dir}/node_modules/b/package.json [[{"name": "b", "version": "2.0.0"}]])
endfunction()

# case | damage (a file to remove, or "version" for a's version changed) | expected output
set(cases
  "complete||"
  "lock package gone|node_modules/b/package.json|b is missing"
  "program link gone|node_modules/.bin/a-cli|a: its program a-cli is missing"
  "program file gone|node_modules/a/cli.js|a: its program a-cli is missing"
  "direct dependency gone|node_modules/a/package.json|a is missing"
  "other version|version|a is 0.9.0, not 1.0.0")
set(errors "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 damage)
  list(GET parts 2 expected)
  make_tools(${WORK})
  if(damage STREQUAL "version")
    file(WRITE ${WORK}/node_modules/a/package.json [[{"name": "a", "version": "0.9.0", "bin": {"a-cli": "cli.js"}}]])
  elseif(damage)
    file(REMOVE ${WORK}/${damage})
  endif()
  execute_process(COMMAND ${NODE} ${CHECK} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(STRIP "${out}" out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    string(APPEND errors "${name}: expected \"${expected}\", got \"${out}\" (status ${rc}) ${err}\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(errors)
  message(FATAL_ERROR "${errors}")
endif()
