# Builds the front end into OUT_DIR with the packages that `npm ci` installed (scripts/setup
# runs it); nothing is downloaded here.
if(NOT EXISTS "${WEB_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR "The front end's packages are missing: run scripts/setup "
                      "(or `npm ci` in ${WEB_DIR}).")
endif()
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The front-end build failed (${rc}).")
endif()
file(TOUCH "${OUT_DIR}/.stamp")
