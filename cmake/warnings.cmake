# Warnings for the project's own targets; -Werror only where VONU_WERROR is on (CI).
function(vonu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual
                                           -Wformat=2
                                           # Option records are aggregates filled by designated
                                           # initialisers; omitted members keep their defaults.
                                           -Wno-missing-field-initializers)
  if(VONU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
