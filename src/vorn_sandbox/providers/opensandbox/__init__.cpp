// The OpenSandbox helpers package: documentation only.
#include "glue/glue.hpp"

GLUE_MODULE(opensandbox) {
  m.doc("OpenSandbox helpers shared by every capability. Import-free: submodules need the [opensandbox] extra.");
}
