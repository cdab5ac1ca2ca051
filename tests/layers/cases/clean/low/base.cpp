#include "base.h"
// #include "../high/top.h"
/* #include "../high/top.h"
#include "../high/top.h" */
