// The camera's description: our own (default.xml, built in) or a GenICam
// file from the command line, plain or gzip-compressed, and the zip archive
// that serves it zipped.
#pragma once

#include <string>

namespace testcam {

std::string defaultDescription();
// The file's text, gunzipped when it is compressed; false with `why`.
bool readDescription(const std::string &path, std::string *xml, std::string *why);
// A zip archive holding one file, `name`, deflated.
std::string zipArchive(const std::string &name, const std::string &data);

} // namespace testcam
