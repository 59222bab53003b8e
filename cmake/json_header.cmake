# The JSON library's header without its two user-defined literals
# ("..."_json and "..."_json_pointer), which no source here uses.
#
# The literals are inline functions whose bodies call nlohmann::json::parse
# and the JSON pointer's constructor. GCC instantiates the templates an inline
# function's body uses at the end of every translation unit that holds the
# function, whether or not the function is ever called, so each source that
# included the header (or took the precompiled header holding it)
# instantiated the whole parser of nlohmann::json and compiled part of it:
# about a second of every such source's compile time in the sanitizer test
# build.
#
# velora_json_header() makes the copy from the installed header when the
# build is configured (again whenever that header changes) and puts it before
# the installed one for every target that uses the library. A header whose
# literals are not laid out as expected is used as installed.
function(velora_json_header)
  get_target_property(dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  set(header)
  foreach(dir IN LISTS dirs)
    if(EXISTS "${dir}/nlohmann/json.hpp")
      set(header "${dir}/nlohmann/json.hpp")
      break()
    endif()
  endforeach()
  if(NOT header)
    message(STATUS "JSON header: nlohmann/json.hpp not found in the library's include directories, used as installed")
    return()
  endif()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  file(READ "${header}" text)

  # Cuts [begin, end marker] out of text; found is FALSE when either marker
  # is missing. The cut part is returned for checking.
  macro(cut begin_marker end_marker)
    set(found FALSE)
    string(FIND "${text}" "${begin_marker}" from)
    if(from GREATER -1)
      string(SUBSTRING "${text}" ${from} -1 rest)
      string(FIND "${rest}" "${end_marker}" length)
      if(length GREATER -1)
        string(LENGTH "${end_marker}" end_length)
        math(EXPR length "${length} + ${end_length}")
        string(SUBSTRING "${rest}" 0 ${length} part)
        string(SUBSTRING "${text}" 0 ${from} head)
        string(SUBSTRING "${rest}" ${length} -1 tail)
        set(text "${head}${tail}")
        set(found TRUE)
      endif()
    endif()
  endmacro()

  # The namespace holding the literals, and the using-declarations that bring
  # them into the global namespace.
  set(usable FALSE)
  cut("inline namespace literals\n{\ninline namespace json_literals\n{\n"
      "}  // namespace json_literals\n}  // namespace literals\n")
  if(found)
    string(REGEX MATCHALL "operator \"\" _json[a-z_]*\\(" defined "${part}")
    string(REGEX MATCHALL "inline nlohmann::json" inline_functions "${part}")
    string(REGEX MATCHALL "inline " inline_all "${part}")
    cut("#if JSON_USE_GLOBAL_UDLS\n" "#endif\n")
    if(found)
      string(REGEX MATCHALL "using nlohmann::literals::json_literals::operator \"\" _json[a-z_]*" declared "${part}")
      string(REGEX MATCHALL "#" directives "${part}")
      list(LENGTH defined defined_count)
      list(LENGTH inline_functions inline_count)
      list(LENGTH inline_all inline_all_count)
      list(LENGTH declared declared_count)
      list(LENGTH directives directive_count)
      # Both literals and nothing else (two namespaces, two inline functions);
      # one #if and its #endif.
      if(defined_count EQUAL 2 AND inline_count EQUAL 2 AND inline_all_count EQUAL 4 AND declared_count EQUAL 2 AND directive_count EQUAL 2)
        set(usable TRUE)
      endif()
    endif()
  endif()
  if(NOT usable)
    message(STATUS "JSON header: the literals of ${header} are not laid out as expected, used as installed")
    return()
  endif()

  set(dir "${PROJECT_BINARY_DIR}/json_header")
  set(copy "${dir}/nlohmann/json.hpp")
  set(text "// Made from ${header} by cmake/json_header.cmake: the same header\n// without its literals.\n${text}")
  set(old)
  if(EXISTS "${copy}")
    file(READ "${copy}" old)
  endif()
  # Written only when it changes, so that configuring again rebuilds nothing.
  if(NOT old STREQUAL text)
    file(WRITE "${copy}" "${text}")
  endif()
  set_property(TARGET nlohmann_json::nlohmann_json PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${dir};${dirs}")
endfunction()
