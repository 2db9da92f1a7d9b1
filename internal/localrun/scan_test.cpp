#include <gtest/gtest.h>

#include "internal/localrun/source.h"
