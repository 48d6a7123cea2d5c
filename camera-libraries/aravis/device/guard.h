// The guard of an open: the device's description, read and checked by this
// library before Aravis reads it, and held against what Aravis read.
#pragma once

#include "camera/pvapi.h"

#include <arv.h>

#include <cstdint>
#include <string>

namespace pvaravis {

// Reads the description the device at `address` names in its first URL
// register and checks it: in the device's own memory, within the caps of
// description.h, unzipped whole where zipped, and XML that parses whole, no
// deeper than kMaxDescriptionDepth. ePvErrSuccess with the XML in `xml`;
// ePvErrNotFound when the device does not answer; ePvErrCameraFault when the
// description is refused.
tPvErr checkDescription(uint32_t address, std::string *xml);

// Whether the description Aravis read on opening the device is the one
// checked.
bool sameDescription(ArvDevice *device, const std::string &xml);

// Elements nested deeper are refused: real cameras' files go 6 deep.
constexpr int kMaxDescriptionDepth = 32;

} // namespace pvaravis
