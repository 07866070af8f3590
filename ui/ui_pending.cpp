#include "ui/ui_pending.h"

#include "app/core.h"

namespace kelvora {

void chooseSliceProfiles() {}
void sliceAndUpload() {}

}  // namespace kelvora
