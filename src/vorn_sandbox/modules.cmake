# The package's modules (paths under src/vorn_sandbox without ".cpp").
foreach(m
    __init__
    computer_use/__init__
  )
  vorn_module(${m})
endforeach()
