# With BRISVANE_RELEASE_LINK, the program carries its C++ runtime and fmt
# inside it, so it starts on any x86-64 Linux with glibc, libcurl.so.4 and
# libarchive.so.13 (a Steam Deck has no libfmt and may have an older
# libstdc++). Debian ships no libfmt.a, so fmt is compiled in header-only.
# --exclude-libs keeps the linked-in runtime out of the dynamic symbol table:
# otherwise a shared library that is itself C++ (ICU, under libarchive's
# libxml2) would bind to the program's copy of libstdc++ for some symbols and
# to the system's for others.
# Off by default: the everyday builds link as Debian does.
option(BRISVANE_RELEASE_LINK "Link the C++ runtime and fmt into the program (for the release)" OFF)

add_library(brisvane_fmt INTERFACE)
if(BRISVANE_RELEASE_LINK)
  add_link_options(-static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,--exclude-libs,ALL)
  target_link_libraries(brisvane_fmt INTERFACE fmt::fmt-header-only)
else()
  target_link_libraries(brisvane_fmt INTERFACE fmt::fmt)
endif()
