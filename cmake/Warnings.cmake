# halden_warnings(<target>): the project's warning set, applied PRIVATE so that
# consumers of a library are not forced to compile with our flags.
function(halden_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wnon-virtual-dtor
    -Woverloaded-virtual -Wcast-qual -Wformat=2)
  if(HALDEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Tests are allowed a slightly looser set: gtest macros trip -Wconversion
# in ways that say nothing about the code under test.
function(halden_test_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(HALDEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
