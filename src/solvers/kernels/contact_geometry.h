#pragma once

// The contact geometry lives in its own library (geometry/), below the KiCad
// engine; the solvers reach it through this library.

#include "geometry/contact_geometry.h"
