#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
