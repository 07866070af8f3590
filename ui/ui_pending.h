#pragma once

// Operations of other parts of the agent that the interface already calls. Each stand-in here
// does nothing (or reports that the operation is not available yet) until the real operation
// exists; its callers stay as they are.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/records.h"

namespace kelvora {

// The slicing actions of the Programs page.
void chooseSliceProfiles();
void sliceAndUpload();

}  // namespace kelvora
