# Installs the front end's packages with `npm ci`, unless ui/node_modules already holds the
# packages of this package.json and lock file. Every build directory of a checkout shares
# ui/node_modules, and `npm ci` empties it first: a second build directory would otherwise pull the
# packages from under the first one's bundler or its browser tests.
# cmake -DNPM=<npm> -DUI=<ui directory> -P npm_ci.cmake, with node's directory first on PATH.
set(mark ${UI}/node_modules/.tessary-installed)
file(SHA256 ${UI}/package.json manifest)
file(SHA256 ${UI}/package-lock.json lock)
set(want "${manifest} ${lock}")
if(EXISTS ${mark})
  file(READ ${mark} have)
  if(have STREQUAL want)
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${UI} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${rc})")
endif()
file(WRITE ${mark} "${want}")
