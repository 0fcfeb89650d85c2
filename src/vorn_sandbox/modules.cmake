# The package's modules: paths under src/vorn_sandbox without ".cpp".
set(VORN_MODULES
  __init__
  base
  constants
  errors
  models
  utils
  observability
  primitives
  code_interpreter/__init__
  code_interpreter/base
  code_interpreter/primitives
  template/__init__
  template/base
  template/models
  template/e2b
  template/opensandbox
  template/bedrock
  providers/__init__
  providers/opensandbox/__init__
  providers/opensandbox/snapshot
  computer_use/__init__
)
foreach(m ${VORN_MODULES})
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${m}.cpp)
    vorn_module(${m})
  endif()
endforeach()
