// Reserved capability package: deliberately empty.
#include "glue/glue.hpp"

GLUE_MODULE(computer_use) {
  m.doc("Reserved for the computer-use axis (E2B Desktop etc). Empty — nothing to import yet.");
}
