// The package root: the provider-neutral import surface.
#include "glue/glue.hpp"

GLUE_MODULE(vorn_sandbox) {
  m.doc("Vorn Sandbox — provider-agnostic sandbox lifecycle, code execution and template building.");
}
