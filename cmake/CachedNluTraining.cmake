# Trains the NLU models of one locale, or copies them from a cache of models
# trained from the very same inputs: the training sources' contents, the
# trainer's arguments (source paths relative to the tree), and the sources
# of the trainer itself (a changed trainer trains again). Training is
# deterministic, so a copy is what a training would write; two build trees
# of one source tree (and a second build of one) share one training.
#
#   cmake -DTRAINER=... -DLOCALE=... -DOUT_DIR=... -DCACHE_DIR=... -DSOURCE_DIR=...
#         -DNAMES=a|b -DARGS=a|b -DINPUTS=a|b -DTRAINER_SOURCES=a|b -P CachedNluTraining.cmake
#
# CACHE_DIR empty: no cache, always trained.
foreach(var TRAINER LOCALE OUT_DIR SOURCE_DIR NAMES ARGS INPUTS TRAINER_SOURCES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CachedNluTraining.cmake: ${var} is not set")
  endif()
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

set(key "velmora-nlu-models 1\nlocale ${LOCALE}\n")
foreach(arg IN LISTS ARGS)
  string(REPLACE "${SOURCE_DIR}/" "" arg "${arg}")
  string(APPEND key "arg ${arg}\n")
endforeach()
foreach(file IN LISTS INPUTS TRAINER_SOURCES)
  file(SHA256 "${file}" hash)
  string(REPLACE "${SOURCE_DIR}/" "" name "${file}")
  string(APPEND key "file ${name} ${hash}\n")
endforeach()
string(SHA256 key "${key}")

set(cached "")
if(CACHE_DIR)
  set(cached "${CACHE_DIR}/${key}")
  set(complete TRUE)
  foreach(name IN LISTS NAMES)
    if(NOT EXISTS "${cached}/${name}")
      set(complete FALSE)
    endif()
  endforeach()
  if(complete)
    message(STATUS "${LOCALE} NLU models: trained before from the same inputs, copied from ${cached}")
    file(MAKE_DIRECTORY "${OUT_DIR}")
    foreach(name IN LISTS NAMES)
      file(COPY_FILE "${cached}/${name}" "${OUT_DIR}/${name}")
    endforeach()
    return()
  endif()
endif()

file(MAKE_DIRECTORY "${OUT_DIR}")
execute_process(COMMAND "${TRAINER}" --locale "${LOCALE}" --out-dir "${OUT_DIR}" ${ARGS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "velmora-nlu-train failed (${status})")
endif()
if(cached)
  # Into a folder of this run's own first, then renamed: a reader never
  # sees half a set, and of two builds that trained at once one set stays.
  string(RANDOM LENGTH 12 suffix)
  set(partial "${cached}.partial-${suffix}")
  file(MAKE_DIRECTORY "${partial}")
  foreach(name IN LISTS NAMES)
    file(COPY_FILE "${OUT_DIR}/${name}" "${partial}/${name}")
  endforeach()
  file(RENAME "${partial}" "${cached}" RESULT renamed)
  if(NOT renamed EQUAL 0)
    file(REMOVE_RECURSE "${partial}")
  else()
    message(STATUS "${LOCALE} NLU models kept in ${cached}")
  endif()
endif()
