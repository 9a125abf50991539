# Fixed unity batches.
#
# A batch is one translation unit: its files see each other's using-directives and helpers, so
# two files that compile apart may collide in one batch. CMake's own batching (BATCH mode) cuts a
# target's source list into chunks of 8, and adding one file shifts every later chunk, giving
# files that never met new batch-mates. Here the batches are fixed instead: cmake/unity-batches.txt
# lists them, one line per batch,
#
#   <target> <source> <source> ...
#
# with sources relative to the repository root ("BUILD/" for files generated into the build
# folder). Every target compiles in GROUP mode: the files of one line form one batch, and a source
# that no line names compiles on its own. So adding, removing or renaming a file never gives two
# existing files a new batch-mate.
#
# `scripts/unity-batches` batches the files that compile on their own: it writes the lines below
# back with the lines that name no existing file dropped and new lines for the unbatched sources,
# in chunks of 8 in each target's source order, with other unbatched sources only. Configuring
# writes that list to <build>/unity-batches.txt and says how many sources are unbatched.

set(MORVANE_UNITY_BATCH_SIZE 8)

# The sources of <target> that a unity build combines, as manifest paths, one list per language
# (<out>_CXX, <out>_C).
function(morvane_unity_sources out target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(cxx)
  set(c)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      continue()
    endif()
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      set(language cxx)
    elseif(source MATCHES "\\.c$")
      set(language c)
    else()
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      if(EXISTS "${source_dir}/${source}")
        set(source "${source_dir}/${source}")
      else()
        set(source "${binary_dir}/${source}")
      endif()
    endif()
    cmake_path(NORMAL_PATH source)
    get_source_file_property(skipped "${source}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(skipped)
      continue()
    endif()
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${source}" NORMALIZE in_build)
    if(in_build)
      file(RELATIVE_PATH relative "${CMAKE_BINARY_DIR}" "${source}")
      set(relative "BUILD/${relative}")
    else()
      file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${source}")
    endif()
    list(APPEND ${language} "${relative}")
  endforeach()
  set(${out}_CXX ${cxx} PARENT_SCOPE)
  set(${out}_C ${c} PARENT_SCOPE)
endfunction()

function(morvane_manifest_path_to_absolute out path)
  if(path MATCHES "^BUILD/(.*)$")
    set(${out} "${CMAKE_BINARY_DIR}/${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_SOURCE_DIR}/${path}" PARENT_SCOPE)
  endif()
endfunction()

# The targets that compile in unity batches.
function(morvane_unity_targets out)
  morvane_collect_targets(targets "${CMAKE_SOURCE_DIR}")
  set(unity_targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    if(unity)
      list(APPEND unity_targets ${target})
    endif()
  endforeach()
  set(${out} ${unity_targets} PARENT_SCOPE)
endfunction()

# Source properties belong to the folder that defines a target, so two targets of one folder that
# compile the same file share its batch. A file takes the batch of the first line that names it
# for its folder; every batch a target gets is then a part of one line, never a mix of two.
function(morvane_apply_unity_batches manifest)
  set(lines)
  set(header)
  if(EXISTS "${manifest}")
    file(STRINGS "${manifest}" lines REGEX "^[^#]")
    file(STRINGS "${manifest}" header REGEX "^#")
  endif()
  morvane_unity_targets(targets)
  foreach(target IN LISTS targets)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    morvane_unity_sources(sources ${target})
    set(sources_of_${target} ${sources_CXX} ${sources_C})
  endforeach()

  set(index 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields target)
    if(TARGET ${target} AND target IN_LIST targets)
      foreach(path IN LISTS fields)
        if(NOT path IN_LIST sources_of_${target})
          continue()
        endif()
        morvane_manifest_path_to_absolute(absolute "${path}")
        get_source_file_property(group "${absolute}" TARGET_DIRECTORY ${target} UNITY_GROUP)
        if(NOT group)
          set_source_files_properties("${absolute}" TARGET_DIRECTORY ${target}
            PROPERTIES UNITY_GROUP "batch${index}")
        endif()
      endforeach()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()

  # The batches as they now are, then the sources that compile on their own, proposed as new
  # batches of their own.
  set(written "${header}")
  set(kept)
  set(proposed)
  set(unbatched_count 0)
  foreach(target IN LISTS targets)
    morvane_unity_sources(sources ${target})
    foreach(language IN ITEMS CXX C)
      set(groups)
      set(chunk)
      foreach(path IN LISTS sources_${language})
        morvane_manifest_path_to_absolute(absolute "${path}")
        get_source_file_property(group "${absolute}" TARGET_DIRECTORY ${target} UNITY_GROUP)
        if(group)
          string(REPLACE "batch" "" number "${group}")
          list(APPEND groups ${number})
          list(APPEND members_${number} "${path}")
          continue()
        endif()
        list(APPEND chunk "${path}")
        math(EXPR unbatched_count "${unbatched_count} + 1")
        list(LENGTH chunk size)
        if(size EQUAL MORVANE_UNITY_BATCH_SIZE)
          list(JOIN chunk " " joined)
          list(APPEND proposed "${target} ${joined}")
          set(chunk)
        endif()
      endforeach()
      if(chunk)
        list(JOIN chunk " " joined)
        list(APPEND proposed "${target} ${joined}")
      endif()
      list(REMOVE_DUPLICATES groups)
      foreach(number IN LISTS groups)
        list(LENGTH members_${number} count)
        math(EXPR order "1000000 * ${number} + 100000 - ${count}" OUTPUT_FORMAT DECIMAL)
        string(LENGTH "${order}" digits)
        math(EXPR pad "20 - ${digits}")
        string(REPEAT "0" ${pad} padding)
        list(JOIN members_${number} " " joined)
        list(APPEND kept "${padding}${order} ${target} ${joined}")
        unset(members_${number})
      endforeach()
    endforeach()
  endforeach()
  # In the order of the lines they came from, the line's own target first (it holds the most of
  # them), so that the next run gives every file the same batch again.
  list(SORT kept)
  foreach(entry IN LISTS kept)
    string(REGEX REPLACE "^[0-9]+ " "" entry "${entry}")
    list(APPEND written "${entry}")
  endforeach()
  list(APPEND written ${proposed})

  list(JOIN written "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/unity-batches.txt" "${text}\n")
  if(unbatched_count GREATER 0)
    message(STATUS "${unbatched_count} sources compile outside the fixed unity batches "
                   "(scripts/unity-batches batches them)")
  endif()
endfunction()
