/* The volume manager's signal marshallers, generated at build time by
 * glib-genmarshal and exported with the library's other names. */
#pragma GCC visibility push(default)
#include "volmanmarshal-gen.c"
#pragma GCC visibility pop
