// The toolkit that gives C++ code Python's semantics: references, calls,
// exceptions, functions, coroutines, classes and modules.
#pragma once

#include "args.hpp"
#include "call.hpp"
#include "coro.hpp"
#include "error.hpp"
#include "expr.hpp"
#include "function.hpp"
#include "module.hpp"
#include "name.hpp"
#include "ref.hpp"
#include "statements.hpp"
