// The archive formats the program unpacks, by the names the server gives
// them: "zip", "tar", "tar.gz", "7z" and "rar".
#pragma once

#include <string_view>

namespace brisvane::extract {

// Whether the format can be unpacked from the front while its file is still
// being written: "zip", "tar" and "tar.gz". The others need the whole file.
bool ReadsAsItDownloads(std::string_view format);

} // namespace brisvane::extract
