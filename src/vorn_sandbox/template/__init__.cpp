// The template package: the builder contract and the template records.
#include "glue/glue.hpp"

// Gathers the package's public names by re-exporting the abstract builder from the base module and
// the template records from the models module. A new name has to go into both its import list and
// the `all` list.
GLUE_MODULE(template) {
  m.doc("Template building: records and the builder contract. Concrete builders live in their own modules "
        "(vorn_sandbox.template.e2b, .opensandbox, .bedrock), since most need a provider library.");
  m.from_import("vorn_sandbox.template.base", {"BaseTemplateBuilder"});
  m.from_import("vorn_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                 "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef",
                                                 "TemplateSpec"});
  m.all({"AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
         "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
}
