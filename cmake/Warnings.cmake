# The warning set every target of the project compiles with, as errors.
add_library(brisvane_warnings INTERFACE)
target_compile_options(brisvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wlogical-op -Werror
  # GCC 12 at -O3 takes sums of std::string for overlapping copies (its bug
  # 105651), which would fail the release build of the tests.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>)
