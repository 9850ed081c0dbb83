# Builds the page into OUT_DIR and touches STAMP. Several build trees share this source folder,
# so installing the packages and building run under one lock: `npm ci` empties node_modules
# first, and another tree's build must not read it meanwhile.
#
# Inputs: UI_DIR, OUT_DIR, STAMP, NPM, NPX.
file(LOCK ${UI_DIR}/.build.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
    message(FATAL_ERROR "Could not lock ${UI_DIR}/.build.lock: ${lock_result}")
endif()

set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                    WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
endif()

execute_process(COMMAND ${NPX} --no-install tsc --noEmit -p .
                WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${NPX} --no-install vite build --logLevel warn --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
file(TOUCH ${STAMP})
