#include "../manage.h"
