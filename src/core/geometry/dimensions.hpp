#pragma once
// The dimensions the core is built for: its templates are instantiated once for each, in their own .cpp files,
// so that code using them compiles only the declarations. The build compiles each of those files once per
// dimension, with SPHEREFILL_DIMENSION set to it: every dimension then has translation units of its own, and what
// the compiler inlines into the hot loops of three dimensions does not depend on the code of the seven others
// (with all eight in one unit, its growth limits left calls in the three-dimensional loops).

#ifndef SPHEREFILL_DIMENSION
#error "Compile the core's template sources with SPHEREFILL_DIMENSION set to the dimension they instantiate."
#endif

#define SPHEREFILL_INSTANTIATE(what) what<SPHEREFILL_DIMENSION>;
