// Unpacks one archive as the companion does: extract_archive FORMAT ARCHIVE ROOT.
// Used by extract.py to time the extraction against bsdtar.
#include <cstdio>

#include "extract/extraction.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: extract_archive FORMAT ARCHIVE ROOT\n");
    return 2;
  }
  const brisvane::Error error =
      brisvane::extract::Archive(brisvane::Context::Background(), argv[2], argv[1], argv[3]);
  if (error) {
    std::fprintf(stderr, "%s\n", error.Message().c_str());
    return 1;
  }
  return 0;
}
