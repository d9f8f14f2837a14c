# The one rule for a host or domain name, which scripts/buildinfo.py follows: the shape of
# host-name.regex (labels of letters, digits and hyphens, none starting or ending with a hyphen,
# no empty label), labels of at most 63 characters, at most 253 in all. CMake's regular
# expressions count no repetitions, so the two lengths are counted beside the pattern.
#
#   cmake -DHOST=NAME -P cmake/host-name.cmake   prints "host", "reserved" or "none"

# out: "" for a host name, else why it is none.
function(nlw_host_problem value out)
  file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/host-name.regex shape)
  string(STRIP "${shape}" shape)
  string(LENGTH "${value}" len)
  set(problem "")
  if(NOT "${value}" MATCHES "${shape}")
    set(problem "is not a host or domain name")
  elseif(len GREATER 253)
    set(problem "is longer than 253 characters")
  else()
    string(REPLACE "." ";" labels "${value}")
    foreach(label IN LISTS labels)
      string(LENGTH "${label}" len)
      if(len GREATER 63)
        set(problem "is not a host or domain name")
      endif()
    endforeach()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Whether a name is reserved for examples and tests (RFC 2606, RFC 6761), in any case.
function(nlw_host_reserved value out)
  file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/reserved-names.regex reserved)
  string(STRIP "${reserved}" reserved)
  string(TOLOWER "${value}" lower)
  if("${lower}" MATCHES "${reserved}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nlw_host_problem("${HOST}" problem)
  nlw_host_reserved("${HOST}" reserved)
  if(problem)
    message("none")
  elseif(reserved)
    message("reserved")
  else()
    message("host")
  endif()
endif()
