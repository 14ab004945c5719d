# The warning set every target of the project compiles with, as errors.
add_library(brisvane_warnings INTERFACE)
target_compile_options(brisvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wlogical-op -Werror
  $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>
  # GCC 12 at -O3 reports overlapping copies inside libstdc++'s own
  # `"text" + std::string` (GCC bug 105651), so the check says nothing true
  # about our code there.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
