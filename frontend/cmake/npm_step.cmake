# Runs one npm step of the page inside FRONTEND_DIR, installing the page's packages first when they
# are missing or older than the lock file.
#
#   cmake -DNPM=<npm> -DFRONTEND_DIR=<dir> [-DNPM_ARGS="run;build"] [-DSTAMP=<file>] -P npm_step.cmake
#
# npm records what it installed in node_modules/.package-lock.json, so that file being newer than
# package-lock.json means the installed tree is current; `npm ci` runs only otherwise. STAMP is
# touched whenever `npm ci` ran (or the stamp is missing), so that steps depending on it rerun after
# a fresh install and only then.
cmake_minimum_required(VERSION 3.25)

foreach(var NPM FRONTEND_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_step.cmake: ${var} is not set")
  endif()
endforeach()

set(_lock "${FRONTEND_DIR}/package-lock.json")
set(_installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
set(_installed_now FALSE)
if(NOT EXISTS "${_installed}" OR "${_lock}" IS_NEWER_THAN "${_installed}")
  message(STATUS "Installing the page's packages (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${FRONTEND_DIR}"
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${_result})")
  endif()
  set(_installed_now TRUE)
endif()

if(DEFINED STAMP AND (_installed_now OR NOT EXISTS "${STAMP}"))
  file(TOUCH "${STAMP}")
endif()

if(DEFINED NPM_ARGS AND NOT NPM_ARGS STREQUAL "")
  execute_process(
    COMMAND "${NPM}" ${NPM_ARGS}
    WORKING_DIRECTORY "${FRONTEND_DIR}"
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "npm ${NPM_ARGS} failed (${_result})")
  endif()
endif()
