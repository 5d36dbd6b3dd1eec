#include "bindings/trellum_py.h"
