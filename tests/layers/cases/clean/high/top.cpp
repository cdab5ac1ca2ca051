#include "top.h"
#include "../low/sub/deep.h"
#include <vector>
