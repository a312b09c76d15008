# Assembles the viewer page from its parts under viewer/: the skeleton's marker lines
# "@VIEWER_STYLE@" and "@VIEWER_SCRIPT@" are replaced by the style sheet and by the
# script files named in scripts.txt, in that order; nothing else changes. Fails when
# a marker is not there exactly once.
# Run as: cmake -DPARTS=<viewer folder> -DOUTPUT=<page> -P assemble_page.cmake

# Replaces the line `marker` in `text` by `content`.
function(replace_marker text marker content result)
  string(FIND "${text}" "${marker}\n" first)
  string(FIND "${text}" "${marker}\n" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${PARTS}/skeleton.html must hold the line ${marker} exactly once")
  endif()
  string(LENGTH "${marker}\n" marker_length)
  math(EXPR after "${first} + ${marker_length}")
  string(SUBSTRING "${text}" 0 ${first} before)
  string(SUBSTRING "${text}" ${after} -1 rest)
  set(${result} "${before}${content}${rest}" PARENT_SCOPE)
endfunction()

file(READ "${PARTS}/skeleton.html" page)
file(READ "${PARTS}/style.css" style)
file(STRINGS "${PARTS}/scripts.txt" scripts)
set(script "")
foreach(name IN LISTS scripts)
  file(READ "${PARTS}/${name}" part)
  string(APPEND script "${part}")
endforeach()
replace_marker("${page}" "@VIEWER_STYLE@" "${style}" page)
replace_marker("${page}" "@VIEWER_SCRIPT@" "${script}" page)
file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
