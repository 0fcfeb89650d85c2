// The providers package: documentation only, so importing it needs no provider library.
#include "glue/glue.hpp"

GLUE_MODULE(providers) {
  m.doc("Provider-scoped helpers shared across capabilities. Import-free: each submodule needs its extra.");
}
