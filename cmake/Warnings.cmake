# The warning set every target of the project compiles with, as errors.
add_library(brisvane_warnings INTERFACE)
target_compile_options(brisvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wlogical-op -Werror
  $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>)
