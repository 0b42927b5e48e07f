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
#
# The cache keeps the KEEP (default 8) most recently used sets and removes
# the older ones when it stores a new one: a set is about 40 MB, and every
# change of the trainer's sources makes a new one. Eight hold the shipped
# and the kept-aside models (tests/nlu_agent/model_quality.sh) of a trained
# locale, with and without the sentence encoder, for the sources of two
# trees at once (a branch and main, say) before either has to train again.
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

if(NOT DEFINED KEEP)
  set(KEEP 8)
elseif(NOT KEEP MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "CachedNluTraining.cmake: KEEP is ${KEEP}, not a count of sets from 1")
endif()
# Removes the sets of CACHE_DIR beyond the KEEP most recently used. Only
# what the cache makes is touched: folders named by a key (64 hex digits)
# holding only plain files, no links; a link is never followed. Sets a
# crashed run left half made or half removed (a suffix after the key) go
# when a day old.
function(prune_nlu_model_cache)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${CACHE_DIR}" "${CACHE_DIR}/*")
  string(TIMESTAMP now "%s" UTC)
  set(sets "")
  foreach(entry IN LISTS entries)
    set(path "${CACHE_DIR}/${entry}")
    if(IS_SYMLINK "${path}" OR NOT IS_DIRECTORY "${path}")
      continue()
    endif()
    if(entry MATCHES "^[0-9a-f]+\\.(partial|removing)-[A-Za-z0-9]+$")
      file(TIMESTAMP "${path}" made "%s" UTC)
      math(EXPR age "${now} - ${made}")
      if(age GREATER 86400)
        remove_nlu_model_set("${path}")
      endif()
      continue()
    endif()
    string(LENGTH "${entry}" length)
    if(NOT length EQUAL 64 OR NOT entry MATCHES "^[0-9a-f]+$")
      continue()
    endif()
    nlu_model_set_files("${path}" files)
    if(files STREQUAL "NO")
      continue()
    endif()
    # A set's folder is touched whenever it is copied from (and is not
    # written after it is made): its time is that of its last use.
    file(TIMESTAMP "${path}" used "%s" UTC)
    # Zero-padded, so that the text sorts as the number.
    string(LENGTH "${used}" digits)
    while(digits LESS 12)
      string(PREPEND used "0")
      math(EXPR digits "${digits} + 1")
    endwhile()
    list(APPEND sets "${used}/${entry}")
  endforeach()
  list(SORT sets ORDER DESCENDING)
  list(LENGTH sets count)
  if(count LESS_EQUAL KEEP)
    return()
  endif()
  list(SUBLIST sets ${KEEP} -1 old)
  foreach(set IN LISTS old)
    string(REGEX REPLACE "^[0-9]+/" "" key "${set}")
    # Renamed out of the way first: a build copying from it sees the set
    # whole or not at all.
    string(RANDOM LENGTH 12 suffix)
    set(removing "${CACHE_DIR}/${key}.removing-${suffix}")
    file(RENAME "${CACHE_DIR}/${key}" "${removing}" RESULT renamed)
    if(renamed EQUAL 0)
      remove_nlu_model_set("${removing}")
      message(STATUS "NLU model cache: removed ${key}, used least recently of ${count}")
    endif()
  endforeach()
endfunction()

# out: the files of the folder at path when it holds plain files only (as
# the sets the cache makes), else NO.
function(nlu_model_set_files path out)
  file(GLOB files LIST_DIRECTORIES true "${path}/*" "${path}/.*")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}" OR IS_DIRECTORY "${file}")
      set(${out} NO PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# Removes a folder of plain files (nlu_model_set_files), and the folder.
function(remove_nlu_model_set path)
  nlu_model_set_files("${path}" files)
  if(files STREQUAL "NO")
    message(WARNING "NLU model cache: ${path} holds more than plain files: left alone")
    return()
  endif()
  if(files)
    file(REMOVE ${files})
  endif()
  file(REMOVE_RECURSE "${path}")  # empty now
endfunction()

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
    # A set is removed by renaming it first: one that goes while it is
    # copied fails a copy here, and the models are trained instead. Any
    # copies made from it are the same files (the same key).
    file(MAKE_DIRECTORY "${OUT_DIR}")
    foreach(name IN LISTS NAMES)
      file(COPY_FILE "${cached}/${name}" "${OUT_DIR}/${name}" RESULT copied)
      if(NOT copied EQUAL 0)
        set(complete FALSE)
        break()
      endif()
    endforeach()
  endif()
  if(complete)
    file(TOUCH_NOCREATE "${cached}")  # its last use (gone: nothing to do)
    message(STATUS "${LOCALE} NLU models: trained before from the same inputs, copied from ${cached}")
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
  prune_nlu_model_cache()
endif()
