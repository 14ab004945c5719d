# With BRISVANE_SANITIZE, every target is built and linked with ASan and UBSan,
# and UBSan findings stop the program so that tests fail on them.
if(BRISVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
