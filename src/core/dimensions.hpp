#pragma once
// The dimensions the core is built for: its templates are instantiated once for each, in their own .cpp files,
// so that code using them compiles only the declarations.

#define SPHEREFILL_FOR_EACH_DIMENSION(what) \
    what<1>;                                \
    what<2>;                                \
    what<3>;                                \
    what<4>;                                \
    what<5>;                                \
    what<6>;                                \
    what<7>;                                \
    what<8>;
